// The init strings: for each of 500 slots, the latest type-2 package that
// went out, replayed to every client that logs in afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumbra {

class InitStringList {
 public:
  static constexpr int kSlots = 500;

  InitStringList() = default;
  InitStringList(const InitStringList&) = delete;
  InitStringList& operator=(const InitStringList&) = delete;
  virtual ~InitStringList() = default;

  // Keeps a copy of a type-2 package line in the slot it names (the leading
  // number from its third character). A slot outside 0 to 499 names nothing:
  // the package is not kept.
  void Store(const std::string& text);
  void Clear();
  // REQUIRES: 0 <= index < kSlots. Empty text for an empty slot.
  const std::string& Slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }

 private:
  std::array<std::string, kSlots> slots_;
};

}  // namespace lumbra
