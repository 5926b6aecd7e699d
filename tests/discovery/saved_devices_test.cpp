/*
 * Stores one device in a real database, then overfills a live table capped at two entries to check
 * that the unsaved device makes room for a newcomer while the saved one stays.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/device_rows.h"
#include "discovery/live_updates.h"
#include "discovery/saved_devices.h"
#include "discovery_fixture.h"
#include "support/temp_dir.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;

class SavedDevices : public test::TempDirTest {};

TEST_F(SavedDevices, SavedPeersKeepTheirPlaceInAFullLiveTable) {
  auto db = open_database(temp_ / "skiffdrop.db");
  ASSERT_TRUE(db) << db.error().text;
  Device kept;
  kept.device_id = "saved-peer";
  kept.device_name = "Saved";
  kept.device_type = "desktop";
  kept.ip = "192.168.1.5";
  kept.port = 7891;
  ASSERT_TRUE(save_device(**db, kept));

  // Checks the id lookup by itself first, so a later failure points at the live table.
  auto ids = saved_device_ids_from(*db)();
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_TRUE(ids->contains("saved-peer"));

  boost::asio::io_context context;
  testing_support::ManualClock clock;
  auto service = testing_support::offline_service(context.get_executor(), nullptr, clock);
  service->options.max_live_devices = 2;
  service->options.saved_device_ids = saved_device_ids_from(*db);
  kept.is_online = true;
  upsert_discovered_device(*service, kept);
  // Copied after is_online is set, so the three devices differ only in their id.
  Device stranger = kept;
  stranger.device_id = "stranger";
  upsert_discovered_device(*service, stranger);
  // Both entries are 60 seconds old when the third device arrives at the limit of 2.
  clock.advance(60s);
  Device newcomer = kept;
  newcomer.device_id = "newcomer";
  upsert_discovered_device(*service, newcomer);
  auto live = service->live_devices.copy();
  EXPECT_TRUE(live.contains("saved-peer"));
  EXPECT_TRUE(live.contains("newcomer"));
  EXPECT_FALSE(live.contains("stranger"));
}

}  // namespace
}  // namespace skiff
