#pragma once

// The saved devices as discovery sees them: ids that the live table must keep.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "db/database.h"
#include "util/result.h"

namespace skiff {

// Reads the ids of every saved device from the database each time it is called; a failed
// read is a failure, so that nothing is dropped on a guess.
std::function<Result<std::unordered_set<std::string>>()> saved_device_ids_from(std::shared_ptr<Database> db);

}  // namespace skiff
