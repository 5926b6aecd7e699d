#pragma once

// A file published here is the outcome of its transfer, whatever cancel or retry crossed it at
// the end: this side tells the sender "completed" when a cancel or a retry meets a file that it
// has published (or that it publishes while the cancel arrives), and the sending side takes that
// report over its own "canceled" or "failed". The file stays where it was published, and a retry
// never receives it a second time (a sender that was stopped before it heard the outcome retries
// a transfer that has already ended here; a receiver that was stopped after the move but before
// it stored the completion finds the file again by the name it saved before the move).

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "models/records.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

// Whether a peer's report or control that would move the message to `new_status` meets a file
// received and published here: a cancel ("canceled") or a retry ("pending") of a completed
// received message. The message then stays "completed" and the sender is told so.
bool is_published_here(const ChatMessage& message, const std::string& new_status);

// Starts a task that pushes "completed" with progress 100 for the received message to its
// sender, found among the saved devices; an unknown sender or a failed push is dropped.
void tell_sender_published(const TransferTaskContext& context, const ChatMessage& received);

// Whether a peer's "completed" report ends this side's cancel or failure: it does for a file
// that this side sends, since only the receiver that published the file reports "completed".
bool completion_overrides(const ChatMessage& local, const std::string& reported_status);

// Whether a stored row may belong to a file that was published here before its completion was
// stored: an incoming file of this sender that names its final file and is "failed" (as a
// restart leaves it) or "pending" (as a retry makes it). A canceled one stays canceled.
bool may_have_been_published(const ChatMessage& stored, const std::string& sender_id);

// Under the message's receive lock: when its row passes `may_have_been_published`, its partial
// file is gone from the folder of the named file (where it was received) and the named file holds exactly the manifest's file (a regular file of its size
// whose SHA-256 is the manifest's checksum), the message is completed with that file, without
// receiving it again, and its left-over side files are removed. Answers whether the message is
// completed now (also by another request that held the lock before); a failed read of the row
// is a failure.
boost::asio::awaitable<Result<bool>> complete_published_file(TransferTaskContext context,
                                                             TransferManifest manifest);

}  // namespace skiff
