#pragma once

// The outgoing job queue: a queued job waits for one of the four job slots (granted in the order
// of waiting), runs its send job, and ends completed, canceled or failed. A job run again (a
// retry, a resume that restarts it, the peer's retry) runs without a slot.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transfer/send/send_job.h"
#include "transfer/transfer_manager.h"

namespace skiff {

inline constexpr const char* kQueueUnavailable = "Transfer queue unavailable: ";
inline constexpr int kPickedCopyDeleteAttempts = 8;
inline constexpr std::chrono::milliseconds kPickedCopyDeleteWait{150};  // times the attempt's number
// The peer refused a chunk as canceled (410) without a cancel that this side knows of, as a
// restarted receiver does for a transfer it marked failed.
inline constexpr const char* kTransferRefusedByPeer = "Transfer refused by the receiver";
// How long a refused run waits for the peer's own cancel to arrive before it counts as refused.
inline constexpr std::chrono::milliseconds kPeerCancelGrace{1500};

// Stores the job and a fresh JobControl (once the end of a run of the same id, if one was
// ending, is done), clears the message's marks and starts `run_transfer_queue` as a task of its
// own. The message must already be stored and announced.
boost::asio::awaitable<void> queue_transfer_job(std::shared_ptr<TransferManager> manager, OutgoingJob job);

boost::asio::awaitable<void> run_transfer_queue(std::shared_ptr<TransferManager> manager, OutgoingJob job,
                                                std::shared_ptr<JobControl> control);

// One run: `send_file`, then `finish_transfer_job` after a success or a cancel, or
// `mark_transfer_failed` after any other failure. A cancel that came only as the peer's refusal
// of a chunk, with no cancel here (flag or status) within `kPeerCancelGrace`, or a run stopped by
// the peer's report that the transfer failed, is a failure with "Transfer refused by the
// receiver": the user sees it failed and can retry. A run whose JobControl is no longer the one in
// job_controls has been replaced by a newer run: it ends quietly and leaves the end to that run.
// The end is made under the control's end lock, so that whatever replaces the control waits for it.
boost::asio::awaitable<void> run_transfer_job(TransferTaskContext context, OutgoingJob job,
                                              std::shared_ptr<JobControl> control);

// Makes `control` the message's JobControl and answers the job that it is to run. The replaced
// control is canceled, so no earlier run goes on beside the new one, and when its run had begun
// its end this waits until that end is done: the earlier run's "failed" (here and pushed to the
// peer) then never lands after the status and the reports that the caller makes next, which a
// peer would otherwise take as the outcome of the new run. Answers none when the message has no
// job (nothing is replaced then).
boost::asio::awaitable<std::optional<OutgoingJob>> take_over_job(TransferTaskContext context, std::string message_id,
                                                                 std::shared_ptr<JobControl> control);

// Starts the run of a job taken over with `control`, outside the slots, as a task of its own.
void start_job_run(TransferTaskContext context, OutgoingJob job, std::shared_ptr<JobControl> control);

// `take_over_job`, then `start_job_run`. The caller sets the message's status. Answers false
// (and starts nothing) when the message has no job.
boost::asio::awaitable<bool> run_job_again(TransferTaskContext context, std::string message_id,
                                           std::shared_ptr<JobControl> control);

// A file sent by an earlier run of the program has no job record here, yet its stored message
// still names the file and the peer: puts the job back into outgoing_jobs (and the message into
// memory when it is not there), so that a retry runs it again as one of this run would. Answers
// false, changing nothing, for a message that is no file sent from here, names no file (a
// picked-file copy once deleted) or whose peer is not among the saved devices; true when the
// job is held, also when it already was.
boost::asio::awaitable<bool> restore_outgoing_job(TransferTaskContext context, std::string message_id);

// "failed" here with the text, then the same to the peer once; a failed push is dropped.
boost::asio::awaitable<void> mark_transfer_failed(TransferTaskContext context, OutgoingJob job, std::string error);

// For a picked-file copy: deletes it (8 tries, 150 ms × n apart) and then forgets the job and
// clears the message's file_path. For any other file: nothing, so the job can run again.
boost::asio::awaitable<void> finish_transfer_job(TransferTaskContext context, OutgoingJob job);

}  // namespace skiff
