// The catalog: the table's snapshot (the coordinator's copy, or the table read live), its rows as
// the page lists them, and the cache of the styles' image identities.
#pragma once

#include "kelmar_sorter/dingtalk/coordinator.hpp"
#include "kelmar_sorter/dingtalk/gateway.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/pipeline/catalog_rows.hpp"
#include "kelmar_sorter/pipeline/style_identity_cache.hpp"

namespace kelmar_sorter::operations {

using kelmar_sorter::CoordinatorSnapshotReader;
using kelmar_sorter::find_dws_command;

// The table's unfinished rows read live through the gateway the settings choose (dws where it
// exists, else the sibling client), under the settings' column names.
Json read_unfinished_rows(const AppSettings& settings);

using kelmar_sorter::_catalog_rows;
using kelmar_sorter::_pending_catalog_count;
using kelmar_sorter::_processable_catalog_count;
using kelmar_sorter::_snapshot_has_expired_style_urls;
using kelmar_sorter::_snapshot_row_count;

using kelmar_sorter::_replace_active_style_identity_entries;
using kelmar_sorter::_style_identity_cache_path;
using kelmar_sorter::_style_identity_metadata_from_snapshot;

}  // namespace kelmar_sorter::operations
