// An in-memory File whose bytes and statistics outlive the handle (tests hand
// the handle to the code under test and inspect the state afterwards).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace fenndb::test {

struct MemFileState {
  Bytes data;
  size_t largest_read = 0;  // largest buffer a read_at was asked to fill
  int syncs = 0;
};

class MemFile final : public File {
 public:
  explicit MemFile(std::shared_ptr<MemFileState> state = std::make_shared<MemFileState>())
      : state_(std::move(state)) {}
  static std::unique_ptr<MemFile> of(Bytes data) {
    auto s = std::make_shared<MemFileState>();
    s->data = std::move(data);
    return std::make_unique<MemFile>(s);
  }

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    state_->largest_read = std::max(state_->largest_read, buf.size());
    if (offset >= state_->data.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), state_->data.size() - offset);
    std::copy_n(state_->data.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    if (state_->data.size() < offset + data.size()) state_->data.resize(offset + data.size());
    std::copy(data.begin(), data.end(), state_->data.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  Result<void, IoError> sync() override {
    ++state_->syncs;
    return {};
  }
  Result<uint64_t, IoError> size() override { return uint64_t{state_->data.size()}; }
  Result<void, IoError> set_size(uint64_t size) override {
    state_->data.resize(size);
    return {};
  }

  const std::shared_ptr<MemFileState>& state() const { return state_; }

 private:
  std::shared_ptr<MemFileState> state_;
};

}  // namespace fenndb::test
