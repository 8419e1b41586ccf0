// Self-update: the published manifest judged against the running version, and the downloaded
// package handed to the installer.
#pragma once

#include "kelmar_sorter/updater/launch_update.hpp"
#include "kelmar_sorter/updater/update_manifest.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::evaluate_update_manifest;
using kelmar_sorter::launch_atomic_update;
using kelmar_sorter::update_package_file_name;
using kelmar_sorter::UpdateDecision;

}  // namespace kelmar_sorter::operations
