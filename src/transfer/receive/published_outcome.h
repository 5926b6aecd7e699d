#pragma once

// A file published here is the outcome of its transfer, whatever cancel or retry crossed it at
// the end: this side tells the sender "completed" when a cancel or a retry meets a file that it
// has published (or that it publishes while the cancel arrives), and the sending side takes that
// report over its own "canceled" or "failed". The file stays where it was published, and a retry
// never receives it a second time (a sender that was stopped before it heard the outcome retries
// a transfer that has already ended here).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "transfer/transfer_manager.h"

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

}  // namespace skiff
