// How an installer reports back to the program that started it, the same on every host. The
// program makes a control folder for the install; the installer's script lies in it, and the
// installer writes one status file there (whole, by a rename): "staged" once the new folder is
// staged and its program answers `--version`, or "failed" and the reason when it stops before
// touching the installed program. The program waits for that report before it ends, so a refused
// package leaves it running with the reason shown.
//
// Who goes ahead is decided by one folder creation, atomic on every file system: the installer
// creates the claim folder before it reports "staged" and stops the program; a program that gives
// up waiting creates it first, and the installer then stands down. After a claim by the
// installer, it removes the control folder at its end; after a failure report, the program does.
// Call from one thread.
#pragma once

#include <chrono>
#include <filesystem>

namespace kelmar_sorter {

struct InstallerChannel {
  std::filesystem::path folder;        // the install's control folder
  std::filesystem::path status_file;   // folder/status
  std::filesystem::path claim_folder;  // folder/claim
};

// Creates a fresh control folder "install-{32 hex}" inside `parent` (created when missing).
InstallerChannel make_installer_channel(const std::filesystem::path& parent);

// Removes the control folder, and its parent when no other install uses it.
void remove_installer_channel(const InstallerChannel& channel);

// The report's first line, and the rest as the reason.
inline constexpr const char* INSTALLER_STAGED = "staged";
inline constexpr const char* INSTALLER_FAILED = "failed";

// Long enough to extract and copy the largest package the inspection accepts on a slow disk.
inline constexpr std::chrono::seconds INSTALLER_REPORT_TIMEOUT{600};

// Waits for the installer's report. Returns when it reports "staged"; raises RuntimeError with
// the installer's reason when it reports a failure, and when no report comes within `timeout`
// (then the program claims the install first, so the installer stands down). Every outcome but
// "staged" removes the control folder.
void await_installer_report(const InstallerChannel& channel,
                            std::chrono::milliseconds timeout = INSTALLER_REPORT_TIMEOUT);

}  // namespace kelmar_sorter
