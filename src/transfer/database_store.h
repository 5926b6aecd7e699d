#pragma once

// The transfer engine's store over the program's database.

#include <memory>

#include "db/database.h"
#include "transfer/transfer_store.h"

namespace skiff {

std::shared_ptr<TransferStore> make_database_store(std::shared_ptr<Database> database);

}  // namespace skiff
