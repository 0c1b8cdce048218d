#include "result/result_table.h"

#include <algorithm>
#include <bit>
#include <new>

namespace Korvanel::Daemon::Windows::Bridge::Result {

ResultTable::~ResultTable() {
    Result** buckets = Buckets();
    for (std::size_t i = 0; i < bucketCount_; ++i) {
        for (Result* record = buckets[i]; record != nullptr;) {
            Result* next = record->next_;
            SharedResult::Adopt(record);  // the table's hold, released here
            record = next;
        }
    }
    delete[] heapBuckets_;
}

Result** ResultTable::Locate(std::uint64_t key) const noexcept {
    for (Result** link = &Buckets()[BucketOf(key)]; *link != nullptr; link = &(*link)->next_) {
        if ((*link)->index_ == key) return link;
    }
    return nullptr;
}

bool ResultTable::Rehash(std::size_t count) noexcept {
    Result** fresh = count == minimumCapacity ? nullptr : new (std::nothrow) Result*[count]();
    if (count != minimumCapacity && fresh == nullptr) return false;
    Result* inlineFresh[minimumCapacity] = {};
    Result** target = fresh != nullptr ? fresh : inlineFresh;
    const unsigned bits = static_cast<unsigned>(std::countr_zero(count));
    Result** old = Buckets();
    for (std::size_t i = 0; i < bucketCount_; ++i) {
        for (Result* record = old[i]; record != nullptr;) {
            Result* next = record->next_;
            Result*& head = target[BucketOf(record->index_, keyShift_, bits)];
            record->next_ = head;
            head = record;
            record = next;
        }
    }
    delete[] heapBuckets_;
    heapBuckets_ = fresh;
    if (fresh == nullptr) std::copy(std::begin(inlineFresh), std::end(inlineFresh), inlineBuckets_);
    bucketCount_ = count;
    bits_ = bits;
    return true;
}

void ResultTable::Insert(SharedResult record) noexcept {
    // A table that cannot grow serves on with longer chains.
    if (size_ >= bucketCount_) Rehash(bucketCount_ * 2);
    Result* added = record.Leak();
    Result*& head = Buckets()[BucketOf(added->index_)];
    added->next_ = head;
    head = added;
    ++size_;
}

SharedResult ResultTable::Find(std::uint64_t key) const noexcept {
    Result** link = Locate(key);
    return link != nullptr ? SharedResult::Share(*link) : SharedResult();
}

SharedResult ResultTable::Take(std::uint64_t key, bool onlyStored) noexcept {
    Result** link = Locate(key);
    if (link == nullptr || (onlyStored && !(*link)->IsStored())) return {};
    Result* taken = *link;
    *link = taken->next_;
    taken->next_ = nullptr;
    --size_;
    if (bucketCount_ > minimumCapacity && size_ * 8 < bucketCount_) {
        // Down to buckets a quarter full at most: far from both the growth and the next shrink.
        std::size_t count = minimumCapacity;
        while (count < size_ * 4) count *= 2;
        Rehash(count);  // when it fails, the larger array serves on
    }
    return SharedResult::Adopt(taken);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
