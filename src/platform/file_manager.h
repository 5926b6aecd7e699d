#pragma once

// Showing a file or folder in the desktop's file manager, the Linux stand-in for Explorer's
// "/select,". First the session bus's org.freedesktop.FileManager1 (ShowItems for a file, which
// opens its folder with the file selected; ShowFolders for a folder); when there is no bus or no
// such service, the system's opener ("xdg-open") on the folder, or on a file's parent folder.
// The file itself is never opened or run, and no shell ever sees the path.

#include <chrono>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace skiff::platform {

struct FileManagerOptions {
  std::chrono::milliseconds bus_timeout{3000};
  // Looked up on PATH; started with an argument list.
  std::string opener = "xdg-open";
  // How long the opener's own failure is waited for.
  std::chrono::milliseconds opener_verdict{2500};
};

// The failure's start when neither the file manager service nor the opener can show a folder.
inline const std::string kNothingShowsFolders = "No file manager could show the folder";

// The file:// URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket
// exists; empty when there is none (no bus is ever launched on demand).
std::string session_bus_address();

// Blocks for at most the bus time-out plus the opener's verdict: run it on the blocking pool.
// The path is made absolute first. Fails when the opener cannot be started or ends with a
// failure (no program for folders), with kNothingShowsFolders and the reason; the opener is
// reaped on a thread of its own.
Status show_in_file_manager(const std::filesystem::path& path, bool is_folder, const FileManagerOptions& options = {});

}  // namespace skiff::platform
