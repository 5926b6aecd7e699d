#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/conversation_build.h"
#include "commands/history_commands.h"

namespace skiff::test {
namespace {

constexpr const char* kDevice = "peer";

ChatMessage message(std::string id, std::int64_t timestamp, std::string status = "completed",
                    std::string device = kDevice) {
  ChatMessage m;
  m.message_id = std::move(id);
  m.device_id = std::move(device);
  m.file_id = m.message_id;
  m.file_name = "text of " + m.message_id;
  m.file_type = "text";
  m.direction = "receive";
  m.status = std::move(status);
  m.timestamp = timestamp;
  return m;
}

// The stored rows and the in-memory list of one device as the store and the engine hold them,
// with the rowids changed since the build last took them.
struct World {
  std::map<std::int64_t, ChatMessage> rows;
  std::int64_t next_rowid = 1;
  std::vector<std::int64_t> touched;
  MessageList memory;

  // An upsert: a row of the same id keeps its rowid.
  void store(const ChatMessage& m) {
    for (auto& [rowid, row] : rows) {
      if (row.message_id == m.message_id) {
        row = m;
        touched.push_back(rowid);
        return;
      }
    }
    rows.emplace(next_rowid, m);
    touched.push_back(next_rowid++);
  }
  void unstore(const std::string& id) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->second.message_id == id) {
        touched.push_back(it->first);
        rows.erase(it);
        return;
      }
    }
  }
  // As the engine's store: a copy of the same id is replaced in its place.
  void remember(const ChatMessage& m) { memory.upsert(m); }
  void forget(const std::string& id) {
    memory.erase_if([&](const ChatMessage& m) { return m.message_id == id; });
  }

  std::vector<StoredMessage> device_rows() const {
    std::vector<StoredMessage> out;
    for (const auto& [rowid, row] : rows) {
      if (row.device_id == kDevice) out.push_back(StoredMessage{rowid, row});
    }
    return out;
  }
  // What a build from scratch answers: the rows oldest first (equal times by rowid), merged with
  // the in-memory list.
  std::vector<ChatMessage> from_scratch() const {
    std::vector<StoredMessage> stored = device_rows();
    std::stable_sort(stored.begin(), stored.end(), [](const StoredMessage& a, const StoredMessage& b) {
      return a.message.timestamp < b.message.timestamp;
    });
    std::vector<ChatMessage> list;
    for (const StoredMessage& row : stored) list.push_back(row.message);
    return commands::merge_history(std::move(list), memory.items());
  }
};

// Brings the build up to date as the command does: the in-memory list, then the changed rows;
// anew when either does not fit.
void take_changes(ConversationBuild& build, World& world) {
  std::vector<ChatMessage> changed;
  std::sort(world.touched.begin(), world.touched.end());
  world.touched.erase(std::unique(world.touched.begin(), world.touched.end()), world.touched.end());
  std::vector<StoredMessage> rows;
  std::vector<std::int64_t> gone;
  for (std::int64_t rowid : world.touched) {
    auto row = world.rows.find(rowid);
    if (row == world.rows.end()) {
      gone.push_back(rowid);
    } else {
      rows.push_back(StoredMessage{rowid, row->second});
    }
  }
  world.touched.clear();
  if (build.take_memory(world.memory, changed) && build.take_rows(rows, gone, kDevice)) {
    build.commit();
  } else {
    build.rebuild(world.device_rows(), world.memory.items(), world.memory.mark());
  }
}

// What a holder of `held` makes of the changes since its version.
std::vector<ChatMessage> apply(const std::vector<ChatMessage>& held, const ConversationBuild& build,
                               const ConversationBuild::Changes& changes) {
  EXPECT_LE(changes.keep, held.size()) << "changes keep more than the holder has";
  if (changes.keep > held.size()) return {};
  std::vector<ChatMessage> out(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(changes.keep));
  for (std::size_t i : changes.replaced) out.at(i) = build.messages()[i];
  out.insert(out.end(), build.messages().begin() + static_cast<std::ptrdiff_t>(changes.keep), build.messages().end());
  return out;
}

std::vector<std::string> ids(const std::vector<ChatMessage>& list) {
  std::vector<std::string> out;
  for (const ChatMessage& m : list) out.push_back(m.message_id);
  return out;
}

struct BuildCase {
  const char* name;
  // The history before the build is made.
  std::function<void(World&)> before;
  // What happens between two calls, one round after another.
  std::vector<std::function<void(World&)>> rounds;
  // Whether some round can only be met by a build anew.
  bool builds_anew = false;
};

ChatMessage with_status(ChatMessage m, std::string status, float progress) {
  m.status = std::move(status);
  m.progress = progress;
  return m;
}

const std::vector<BuildCase>& cases() {
  static const std::vector<BuildCase> table{
      {"rows arrive after the newest",
       [](World& w) {
         for (int i = 0; i < 5; ++i) w.store(message("a" + std::to_string(i), 10 + i));
       },
       {[](World& w) { w.store(message("b0", 20)); },
        [](World& w) {
          w.store(message("b1", 21));
          w.store(message("b2", 21));
        }}},
      {"rows of the same time keep their arrival order",
       [](World& w) {
         w.store(message("t1", 100));
         w.store(message("t2", 100));
       },
       {[](World& w) {
          w.store(message("t3", 100));
          w.store(message("t1", 100, "failed"));
        },
        [](World& w) { w.store(message("t4", 99)); }}},
      {"a row changes in the middle, another arrives earlier than the newest",
       [](World& w) {
         for (int i = 0; i < 6; ++i) w.store(message("m" + std::to_string(i), 10 * i));
       },
       {[](World& w) { w.store(with_status(message("m2", 20), "failed", 30)); },
        [](World& w) { w.store(message("late", 25)); },
        [](World& w) { w.store(message("m4", 5)); }}},
      {"rows go, to another device or for good, and come from another device",
       [](World& w) {
         for (int i = 0; i < 4; ++i) w.store(message("r" + std::to_string(i), i));
         w.store(message("elsewhere", 2, "completed", "other"));
       },
       {[](World& w) { w.unstore("r1"); },
        [](World& w) { w.store(message("r2", 2, "completed", "other")); },
        [](World& w) { w.store(message("elsewhere", 2)); }}},
      {"copies in memory take their rows' places and move on without a save",
       [](World& w) {
         for (int i = 0; i < 4; ++i) w.store(message("f" + std::to_string(i), i, "pending"));
       },
       {[](World& w) { w.remember(with_status(message("f1", 1), "transferring", 10)); },
        [](World& w) { w.remember(with_status(message("f1", 1), "transferring", 60)); },
        [](World& w) {
          w.store(with_status(message("f1", 1), "failed", 5));  // an older save lands late
          w.remember(with_status(message("f3", 3), "transferring", 1));
        }}},
      {"copies without a row go after the rows of their time, and take their rows' places once saved",
       [](World& w) {
         w.store(message("row", 50));
         w.remember(message("x", 50, "pending"));
         w.remember(message("y", 50, "pending"));
       },
       {[](World& w) { w.store(message("y", 50, "pending")); },
        [](World& w) {
          w.store(message("row2", 50));
          w.store(message("x", 50, "pending"));
        },
        [](World& w) { w.remember(message("z", 40, "pending")); }}},
      {"a copy whose time changes moves to its new place",
       [](World& w) {
         for (int i = 0; i < 4; ++i) w.store(message("c" + std::to_string(i), 10 * i));
         w.remember(message("c1", 10));
       },
       {[](World& w) { w.remember(message("c1", 35)); }, [](World& w) { w.store(message("c1", 35)); }}},
      {"a deleted row whose copy stays shows the copy after the rows of its time",
       [](World& w) {
         w.store(message("k1", 7));
         w.store(message("k2", 7));
         w.remember(message("k1", 7));
       },
       {[](World& w) { w.unstore("k1"); }, [](World& w) { w.store(message("k3", 7)); }}},
      {"a copy that leaves memory shows its row again",
       [](World& w) {
         w.store(message("g1", 1, "pending"));
         w.store(message("g2", 2));
         w.remember(with_status(message("g1", 1), "transferring", 50));
       },
       {[](World& w) { w.forget("g1"); }, [](World& w) { w.store(message("g3", 3)); }},
       true},
      {"a row that leaves for another device while its copy stays",
       [](World& w) {
         w.store(message("h1", 1));
         w.remember(message("h1", 1));
       },
       {[](World& w) { w.store(message("h1", 1, "completed", "other")); }},
       true},
  };
  return table;
}

// Runs `check` over every case, from the case's history and a build of it.
void for_each_case(const std::function<void(const BuildCase&, World&, ConversationBuild&)>& check) {
  for (const BuildCase& c : cases()) {
    SCOPED_TRACE(c.name);
    World world;
    c.before(world);
    world.touched.clear();
    ConversationBuild build;
    build.rebuild(world.device_rows(), world.memory.items(), world.memory.mark());
    check(c, world, build);
  }
}

TEST(ConversationBuild, EveryRoundOfChangesEqualsABuildFromScratch) {
  for_each_case([](const BuildCase& c, World& world, ConversationBuild& build) {
    ASSERT_EQ(ids(build.messages()), ids(world.from_scratch()));
    ASSERT_EQ(build.messages(), world.from_scratch());
    bool anew = false;
    for (std::size_t round = 0; round < c.rounds.size(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      const std::uint64_t generation = build.generation();
      c.rounds[round](world);
      take_changes(build, world);
      anew = anew || build.generation() != generation;
      EXPECT_EQ(ids(build.messages()), ids(world.from_scratch()));
      EXPECT_EQ(build.messages(), world.from_scratch());
      // Nothing changed: no new version.
      const std::uint64_t version = build.version();
      take_changes(build, world);
      EXPECT_EQ(build.version(), version);
    }
    EXPECT_EQ(anew, c.builds_anew);
  });
}

TEST(ConversationBuild, WhatChangedSinceAnyHeldVersionRebuildsTheAnswer) {
  for_each_case([](const BuildCase& c, World& world, ConversationBuild& build) {
    // Every answer of this generation, by version.
    std::map<std::uint64_t, std::vector<ChatMessage>> held{{build.version(), build.messages()}};
    for (const auto& round : c.rounds) {
      const std::uint64_t generation = build.generation();
      round(world);
      take_changes(build, world);
      if (build.generation() != generation) {
        // Another generation: what was held before tells nothing of it.
        held = {{build.version(), build.messages()}};
        continue;
      }
      for (const auto& [version, answer] : held) {
        SCOPED_TRACE("held version " + std::to_string(version));
        auto changes = build.changes_since(version);
        ASSERT_TRUE(changes.has_value());
        EXPECT_EQ(apply(answer, build, *changes), build.messages());
      }
      held[build.version()] = build.messages();
    }
    auto same = build.changes_since(build.version());
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->keep, build.messages().size());
    EXPECT_TRUE(same->replaced.empty());
    EXPECT_FALSE(build.changes_since(build.version() + 1).has_value());
  });
}

TEST(ConversationBuild, ChangesNameOnlyWhatChanged) {
  World world;
  for (int i = 0; i < 100; ++i) world.store(message("n" + std::to_string(i), i));
  world.touched.clear();
  ConversationBuild build;
  build.rebuild(world.device_rows(), world.memory.items(), world.memory.mark());
  const std::uint64_t start = build.version();
  world.store(with_status(message("n40", 40), "failed", 1));
  world.store(message("n100", 100));
  take_changes(build, world);
  auto changes = build.changes_since(start);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->keep, 100u);
  EXPECT_EQ(changes->replaced, std::vector<std::size_t>{40});
}

TEST(ConversationBuild, AHolderFromLongAgoTakesTheWholeAnswer) {
  World world;
  world.store(message("first", 0));
  world.touched.clear();
  ConversationBuild build;
  build.rebuild(world.device_rows(), world.memory.items(), world.memory.mark());
  const std::uint64_t start = build.version();
  for (int i = 1; i <= 300; ++i) {
    world.store(message("m" + std::to_string(i), i));
    take_changes(build, world);
  }
  EXPECT_FALSE(build.changes_since(start).has_value());
  EXPECT_TRUE(build.changes_since(build.version() - 10).has_value());
}

// A call after an arrival looks at the copies the in-memory list touched since the last call,
// not at every copy of a long conversation: a copy changed without the list's knowledge (which
// no writer can do) shows it, and a list that cannot tell what it touched is walked whole.
TEST(ConversationBuild, ACallTakesOnlyTheCopiesTheListTouchedSinceTheLastOne) {
  World world;
  for (int i = 0; i < 10000; ++i) world.remember(message("c" + std::to_string(i), i));
  ConversationBuild build;
  build.rebuild(world.device_rows(), world.memory.items(), world.memory.mark());
  const_cast<ChatMessage&>(world.memory.items()[5]).status = "failed";
  world.remember(with_status(message("c7", 7), "failed", 0));
  world.remember(message("new", 20000));
  std::vector<ChatMessage> changed;
  ASSERT_TRUE(build.take_memory(world.memory, changed));
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"c7", "new"}));
  changed.clear();
  ASSERT_TRUE(build.take_memory(world.memory, changed));
  EXPECT_TRUE(changed.empty());
  // A copy of the list is a series of its own: what it holds is compared whole.
  MessageList copy = world.memory;
  ASSERT_TRUE(build.take_memory(copy, changed));
  EXPECT_EQ(ids(changed), std::vector<std::string>{"c5"});
}

}  // namespace
}  // namespace skiff::test
