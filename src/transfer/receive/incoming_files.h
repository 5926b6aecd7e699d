#pragma once

// What each incoming file was registered with, for as long as it may still receive chunks: the
// manifest its chunks must carry, the address its sender registered it from, and the receive
// folder it was started in. A file keeps its folder to the end (its partial file, bitmap and
// published file all live there), also when the receive folder setting changes meanwhile; files
// registered after the change go to the new folder.
//
// A chunk is taken only from an address of its message's peer and only with the manifest its
// message was registered with: message ids travel in clear, and a chunk's own manifest would
// otherwise let any host write into another device's file (an empty checksum even turns the
// final verification off). A probe registers the manifest; an announcement registers the file's
// facts, and the first chunk then fixes the rest of the manifest. A message that was never
// registered is taken from whoever sends its first chunk, which registers it.
//
// An entry goes when its file is published, its partial data is discarded (a cancel) or its
// message is forgotten; a failed transfer keeps it, so that a retry resumes in its folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "models/records.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kManifestDiffersFromRegistration =
    "Transfer manifest does not match the registered transfer";

struct IncomingFile {
  // With `manifest_fixed` false (an announced file no chunk has reached yet) only the facts an
  // announcement carries are set: the file id, size and name and the sender.
  TransferManifest manifest;
  bool manifest_fixed = false;
  std::string source_address;
  std::filesystem::path folder;
};

// Whether the two describe the same file: the file id, size and sender and, when both are
// fixed manifests, the checksum (in either case), chunk size and chunk count.
bool same_registered_file(const IncomingFile& registered, const TransferManifest& manifest);

// The entry of the message, or none.
boost::asio::awaitable<std::optional<IncomingFile>> registered_incoming_file(TransferTaskContext context,
                                                                             std::string message_id);

// The folder the message's files live in: its registered folder, or `current` when it has none.
boost::asio::awaitable<std::filesystem::path> incoming_folder(TransferTaskContext context, std::string message_id,
                                                              std::filesystem::path current);

// Whether a probe from `peer_ip` may (re)register the manifest: always for a message without an
// entry or from the address it was registered from; otherwise only from an address of the
// message's peer. Nothing is changed.
boost::asio::awaitable<Status> check_probe_source(TransferTaskContext context, const TransferManifest& manifest,
                                                  std::string peer_ip);

// The registration of a probe (`fixed`, the whole manifest) or of an announced file (the facts of
// `manifest` only): a new entry takes `folder`; an existing one keeps its folder, and a probe's
// manifest and address replace the ones it held (the sender's new attempt), while an
// announcement leaves it as it is.
boost::asio::awaitable<void> register_incoming_file(TransferTaskContext context, TransferManifest manifest,
                                                    bool fixed, std::string peer_ip, std::filesystem::path folder);

// Admits one chunk: its manifest must match the registered one and it must come from the
// registered address or another address of the message's peer; a chunk of an announced file
// fixes the registered manifest. Without an entry the chunk is checked against `known` (the
// message's copy in memory or its row, when there is one): the same file facts and an address of
// the peer; then it registers the message in `current`. Answers the folder
// of the message's files, or a forbidden failure; nothing is written on a refusal.
boost::asio::awaitable<Result<std::filesystem::path>> admit_chunk(TransferTaskContext context,
                                                                  TransferManifest manifest, std::string peer_ip,
                                                                  std::filesystem::path current,
                                                                  std::optional<ChatMessage> known);

}  // namespace skiff
