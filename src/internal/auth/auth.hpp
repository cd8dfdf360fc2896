// Keeping the stored access token usable: refresh before use when it is about
// to expire, refresh after the service rejected it (unless another process
// already did), and revoke the login at logout. Refresh and revocation talk
// to the identity provider named in the stored credentials.
//
// Every load-refresh-save sequence runs under the credentials file's
// cross-process lock, so two processes never spend one refresh token. The
// wait for that lock and every request end at the process deadline of
// httpclient when one is set (ErrLockTimeout, ErrDeadlineExceeded). A
// refresh reserves the disk space of the new file before it spends the old
// refresh token and holds off interrupt, terminate and hang-up from the
// request until the new file is in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/credentials/credentials.hpp"
#include "internal/errors/errors.hpp"

namespace wyrl::auth {

// A token expiring within this margin is refreshed before use.
inline constexpr std::chrono::seconds kRefreshMargin{5 * 60};

// The JSON answer of the token endpoint.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
};

// True when the credentials' token expires within kRefreshMargin.
bool IsStale(const credentials::Credentials& c);

// The default login's access token, refreshed and saved first when stale.
// Not logged in: an empty token and no error.
Result<std::string> EnsureFreshToken();
// The same for a dev profile; a profile that never logged in is an error.
Result<std::string> EnsureFreshTokenForProfile(const std::string& profile);

// After the service rejected `rejected`: the stored token when another
// process has already replaced the rejected one with a fresh token,
// otherwise a newly refreshed and saved one.
Result<std::string> RefreshStoredTokenForAccessToken(const std::string& rejected);
Result<std::string> RefreshStoredTokenForProfileAccessToken(const std::string& profile,
                                                            const std::string& rejected);

// The refresh-token grant against https://<domain>/oauth/token.
Result<TokenResponse> RefreshAccessToken(const std::string& domain, const std::string& clientID,
                                         const std::string& refreshToken);
// Revokes a token (and with it the login's grant) at the provider.
Status RevokeToken(const std::string& domain, const std::string& clientID,
                   const std::string& token);

// Internal, exposed for the login flow and tests.

// POSTs a form to the token endpoint and decodes the answer; at most 4096
// bytes of the answer are read.
Result<TokenResponse> postToken(const std::string& domain,
                                const std::vector<std::pair<std::string, std::string>>& form);
// "https://<domain><path>"; fails when the domain is not a plain host name
// with an optional port (the domain comes from the service and is never
// allowed to smuggle a path, query or user information into the URL).
Result<std::string> providerURL(const std::string& domain, std::string_view path);

}  // namespace wyrl::auth
