// The random source of the authentication state and the one-time secrets drawn from it: the
// first-user setup code and a rotated API token.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestrel::auth {

class AuthState;

// Fills the span with random bytes; false when the source cannot deliver. Injected into
// `AuthState` so that tests can make it fail or predict it.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// OpenSSL's RAND_bytes.
RandomSource system_random();

inline constexpr std::size_t kSetupCodeBytes = 16;

// 16 random bytes as URL-safe Base64 without padding (22 characters); nothing when the draw fails.
std::optional<std::string> make_setup_code(const RandomSource& random);

// Two random version-4 UUIDs in simple form, one after the other (64 lower-case hex digits);
// nothing when the draw fails.
std::optional<std::string> make_api_token(const RandomSource& random);

// In users_file mode with no user: draws the setup code into `auth` and logs it once at WARN
// (an ERROR when the draw fails, which leaves setup closed). Nothing in any other case.
void arm_setup_code(AuthState& auth);

}  // namespace vestrel::auth
