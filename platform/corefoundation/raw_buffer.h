// Growable buffers that never throw: every growth reports failure instead, and the contents stay
// valid when it fails. For trivially copyable elements only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace cf {

template <class T>
class RawVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    RawVector() noexcept = default;
    RawVector(const RawVector &) = delete;
    RawVector &operator=(const RawVector &) = delete;
    ~RawVector() { std::free(data_); }

    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    const T &operator[](size_t i) const noexcept { return data_[i]; }
    T &back() noexcept { return data_[size_ - 1]; }

    [[nodiscard]] bool reserve(size_t wanted) noexcept {
        if (wanted <= capacity_) return true;
        if (wanted > SIZE_MAX / sizeof(T)) return false;
        void *grown = std::realloc(data_, wanted * sizeof(T));
        if (grown == nullptr) return false;
        data_ = static_cast<T *>(grown);
        capacity_ = wanted;
        return true;
    }
    [[nodiscard]] bool push(const T &value) noexcept {
        if (size_ == capacity_ && !reserve(capacity_ < 8 ? 8 : capacity_ + capacity_ / 2)) return false;
        data_[size_++] = value;
        return true;
    }
    [[nodiscard]] bool append(const T *values, size_t count) noexcept {
        if (count > SIZE_MAX - size_) return false;
        if (size_ + count > capacity_) {
            size_t grown = capacity_ + capacity_ / 2;
            if (!reserve(grown > size_ + count ? grown : size_ + count)) return false;
        }
        if (count != 0) std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
        return true;
    }
    void pop() noexcept { --size_; }
    void setSize(size_t n) noexcept { size_ = n; }
    void clear() noexcept { size_ = 0; }

    // Hands the storage to the caller (to be released with free) and leaves the vector empty.
    T *take() noexcept {
        T *out = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return out;
    }

  private:
    T *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Byte output with a sticky failure flag, so that a writer can append freely and test once.
class ByteBuffer {
  public:
    void put(char c) noexcept {
        if (!bytes_.push(static_cast<unsigned char>(c))) failed_ = true;
    }
    void put(const void *p, size_t n) noexcept {
        if (!bytes_.append(static_cast<const unsigned char *>(p), n)) failed_ = true;
    }
    void put(const char *s) noexcept { put(s, std::strlen(s)); }
    // Room for n more bytes, to be filled through tail() and committed with commit().
    bool ensure(size_t n) noexcept {
        if (n > SIZE_MAX - bytes_.size() || !bytes_.reserve(bytes_.size() + n)) {
            failed_ = true;
            return false;
        }
        return true;
    }
    unsigned char *tail() noexcept { return bytes_.data() + bytes_.size(); }
    void commit(size_t n) noexcept { bytes_.setSize(bytes_.size() + n); }
    bool failed() const noexcept { return failed_; }
    size_t size() const noexcept { return bytes_.size(); }
    const unsigned char *data() const noexcept { return bytes_.data(); }
    unsigned char *take() noexcept { return bytes_.take(); }

  private:
    RawVector<unsigned char> bytes_;
    bool failed_ = false;
};

}  // namespace cf
