#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "result/record_pool.h"
#include "result/result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Shared ownership of a Result whose count lives in the record itself: making a result takes one
// block (from the record pool, else the heap) and reports a failure by giving nothing instead of
// throwing, and copying or dropping a holder never allocates. A reader that holds one keeps the
// record valid while another thread deletes the result.
class SharedResult {
public:
    SharedResult() noexcept = default;
    SharedResult(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose
    SharedResult(const SharedResult& other) noexcept : SharedResult(other.record_) {}
    SharedResult(SharedResult&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    SharedResult& operator=(SharedResult other) noexcept {
        std::swap(record_, other.record_);
        return *this;
    }
    ~SharedResult() { Release(record_); }

    // A new record with this index and one holder; empty when there is no memory for it.
    static SharedResult Make(std::uint64_t index) noexcept {
        SharedResult made;
        const RecordBlock block = RecordPool::Take();
        if (block.memory == nullptr) return made;
        made.record_ = new (block.memory) Result(index);
        made.record_->home_ = block.home;
        made.record_->owners_.store(1, std::memory_order_relaxed);
        return made;
    }

    Result* get() const noexcept { return record_; }
    Result* operator->() const noexcept { return record_; }
    Result& operator*() const noexcept { return *record_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }
    void reset() noexcept { SharedResult().swap(*this); }
    void swap(SharedResult& other) noexcept { std::swap(record_, other.record_); }

    friend bool operator==(const SharedResult& left, const SharedResult& right) noexcept {
        return left.record_ == right.record_;
    }
    friend bool operator==(const SharedResult& held, std::nullptr_t) noexcept { return held.record_ == nullptr; }

private:
    friend class ResultTable;

    // A new holder of a record that is held already.
    explicit SharedResult(Result* record) noexcept : record_(record) {
        if (record_ != nullptr) record_->owners_.fetch_add(1, std::memory_order_relaxed);
    }
    static SharedResult Share(Result* record) noexcept { return SharedResult(record); }
    // A holder that takes over a hold counted already (the table's).
    static SharedResult Adopt(Result* record) noexcept {
        SharedResult adopted;
        adopted.record_ = record;
        return adopted;
    }
    // Gives up this holder's hold, uncounted, to the caller (the table).
    Result* Leak() noexcept { return std::exchange(record_, nullptr); }
    static void Release(Result* record) noexcept {
        if (record != nullptr && record->owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const RecordBlock block{record, record->home_};
            record->~Result();
            RecordPool::Give(block);
        }
    }

    Result* record_ = nullptr;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
