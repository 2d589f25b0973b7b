// bcrypt password hashes ("$2b$", modular-crypt form) for the users file.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>


#include "util/turn_pool.hpp"

namespace vestrel::auth {

inline constexpr unsigned kBcryptCost = 12;

// The rule every new password meets, wherever it is set (first-user setup, user changes, the
// hash-password command): at least 8 bytes, and no NUL byte, which bcrypt would cut the
// password short at. The refusal's text, or nothing.
inline constexpr std::size_t kMinPasswordBytes = 8;
std::optional<std::string> password_refusal(std::string_view password);

// A bcrypt hash of the password at `cost` with a fresh 16-byte salt from the system's random
// source: 60 characters beginning "$2b$12$". Fails when no salt can be drawn, when the cost lies
// outside 4 to 31, or when the password holds a NUL byte (which bcrypt would silently cut).
std::expected<std::string, std::string> hash_password(std::string_view password, unsigned cost = kBcryptCost);

// True when `hash` has the form of a bcrypt hash that verify_password can check: "$2a$",
// "$2b$", "$2x$" or "$2y$", a two-digit cost of 4 to 31, "$", and 53 characters of bcrypt's
// Base64 alphabet.
bool is_bcrypt_hash(std::string_view hash);

// True when `password` matches `hash`; false for a malformed hash or a password with a NUL byte.
bool verify_password(std::string_view password, std::string_view hash);

// Where bcrypt runs (sign-in, setup, new passwords): half the processors, at least two, on
// threads named "bcrypt", so that a storm of logins leaves the I/O threads and the rest of the
// machine free. A check that gets no thread within 10 s, or finds 256 waiting, is not run:
// its request answers 503 {"error":"busy"}.
inline constexpr std::chrono::seconds kPasswordPatience{10};
inline constexpr std::size_t kPasswordQueue = 256;
unsigned password_threads();
util::TurnPool& password_pool();

}  // namespace vestrel::auth
