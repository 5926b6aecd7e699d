#pragma once

// Turning a fully received partial file into a published file: its size and (when the manifest
// carries one) its SHA-256 are verified, a mismatch resets the resume state so that every chunk
// comes again, and a good file is flushed and moved under a free name into the receive folder,
// never replacing an entry there. The chosen name is saved in the message's row before the move,
// so that a file published by a run that stopped before it stored the completion is found again
// (published_outcome.h). The folder is flushed too (outside the publish lock, so completions
// flush side by side); when that fails the move is undone.
// A received image may also be copied into the gallery folder.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/receive/receive_session.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kReceivedFileSizeMismatch = "Received file size mismatch";
inline constexpr const char* kReceivedFileChecksumMismatch = "Received file checksum mismatch";
inline constexpr const char* kFailedToSyncReceivedDirectory = "Failed to sync received file directory";
inline constexpr const char* kGalleryUnavailable = "Gallery directory is unavailable";
inline constexpr const char* kFailedToSaveImageCopy = "Failed to save image copy to gallery: ";
inline constexpr const char* kImageFileType = "image";

// Run by the chunk receiver inside the message's receive lock once every chunk is held. Answers
// the published path; on failure the resume state stays (or is reset after a checksum
// mismatch) and the next chunk request runs this again.
boost::asio::awaitable<Result<std::filesystem::path>> complete_received_file(TransferManifest manifest,
                                                                             std::shared_ptr<ReceiveSession> session,
                                                                             ReceivePaths paths,
                                                                             std::filesystem::path receive_dir,
                                                                             TransferTaskContext context);

}  // namespace skiff
