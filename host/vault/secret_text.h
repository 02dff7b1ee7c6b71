// Owned text that holds a secret (a refresh token). Its bytes are overwritten with zeros before the
// memory is released, on destruction and on every reassignment. Never copied implicitly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra {

// Overwrites `size` bytes at `data` with zeros in a way the optimiser may not drop.
void secureZero(void* data, std::size_t size) noexcept;

// Zeroes a string's whole capacity (a moved-from or shrunk string may keep bytes past its size), then
// empties it.
inline void wipeString(std::string& text) noexcept {
    text.resize(text.capacity());
    secureZero(text.data(), text.size());
    text.clear();
}

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    [[nodiscard]] std::string_view view() const noexcept { return text_; }
    [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }

    void wipe() noexcept { wipeString(text_); }

private:
    std::string text_;
};

} // namespace kelvra
