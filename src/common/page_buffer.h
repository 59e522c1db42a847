// A byte buffer that starts on a page boundary: the kernel copies file data into an
// aligned buffer about twice as fast as into one that is not (a plain vector of 8 MiB
// starts 16 bytes past a page).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace prendle {

class PageBuffer {
public:
    static constexpr size_t kPageBytes = 4096;

    PageBuffer() = default;
    explicit PageBuffer(size_t size) { resize(size); }

    // Grows when needed (contents are not kept) and returns the first size bytes.
    std::span<uint8_t> resize(size_t size) {
        if (size > capacity_) {
            const size_t rounded = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
            void* memory = std::aligned_alloc(kPageBytes, rounded);
            if (memory == nullptr) throw std::bad_alloc();
            data_.reset(static_cast<uint8_t*>(memory));
            capacity_ = rounded;
        }
        size_ = size;
        return bytes();
    }
    std::span<uint8_t> bytes() const { return {data_.get(), size_}; }
    uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(uint8_t* memory) const { std::free(memory); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

}  // namespace prendle
