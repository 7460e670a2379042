#pragma once
// Doing and undoing one damage of the sweep on a copy of a home. The path is
// saved whole first (a directory with everything below it), and the repair
// puts it back as `cp -a` would: the same bytes, modes and modification
// times, under new inodes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "store_damage.h"
#include "sweep/scenarios.h"

namespace quorl::testing::sweep {

// How many forms a damage takes on a target besides its first: the wrong
// types of a cursor workspace store give its conversation list, besides a
// number, each other value that holds no list of conversations.
size_t damage_variants(const Target& target, Damage damage);

class AppliedDamage {
 public:
  // Saves the target below `home` into `scratch` and damages it.
  // Saves go to "saved.{index}" there.
  AppliedDamage(const Damaged& damaged, const std::filesystem::path& home, const std::filesystem::path& scratch,
                size_t index);
  AppliedDamage(const AppliedDamage&) = delete;
  AppliedDamage& operator=(const AppliedDamage&) = delete;

  // Puts the saved path back; once only.
  void repair();

  // What the engine's environment holds while the damage stands: a busy
  // store's or a replaced file's seam, else nothing.
  std::map<std::string, std::string> env() const;

  // The same as shell commands on "$H" (the home) and "$W" (a scratch
  // directory), for a reproduction.
  std::string shell() const;
  std::string repair_shell() const;

 private:
  // The rollback journal beside the target, where a journal damage puts it.
  std::filesystem::path journal() const;
  // A replaced file's line of the seam, up to its path: "{n}[/{k}] {form}".
  std::string moving_files() const;

  Damaged damaged_;
  size_t index_;
  std::filesystem::path at_;
  std::filesystem::path saved_;
  std::filesystem::path copy_;  // a live link's target
  size_t cut_ = 0;
  std::string sql_;
  std::optional<StoreLock> lock_;
  bool repaired_ = false;
};

}  // namespace quorl::testing::sweep
