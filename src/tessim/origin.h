// Requests that can change something are taken only from this server's own pages. A browser
// names the page a request comes from in `Origin` (or, without it, in `Referer`), and a page of
// another site, also one on another port of the same host, cannot make it name ours; the
// cookies a browser sends with it (SameSite=Lax does not tell ports apart) prove nothing.
//
// An origin is the scheme, host and port; the server's own is the one the client reached:
// "https" on a TLS connection, else "http", and the `Host` header. Schemes and hosts compare
// without case, a default port (80, 443) as if left out.
//
// Same origin: `Server::Serve` wraps the router (plain and secure) in `SameOriginOnly`: a request
// whose method is not GET, HEAD or OPTIONS (or that carries files) is answered 403 unless its
// `Origin`, or its `Referer` when it has no `Origin`, names the origin the client reached (`https`
// on a TLS connection, `HttpRequest::tls`, else `http`, and the `Host` header; default ports as if
// left out). `null`, another port, host or scheme, and neither header are refused; `BodyLimitsFor`
// gives such a request a visitor's limits, so none of its files reach the disk. Logins are changes
// too. Tests send the Origin a browser would: `tessim::testing::kSameOrigin` ("http://test", the
// host `Client` names), in zarvoqd1's `testing::kFormType`; playwright's `page.request` sends none
// of its own. A page must never set `Referrer-Policy: no-referrer`: its posts would then carry
// `Origin: null`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessim/http.h"

namespace tessim {

// True for a request that may change something: any method but GET, HEAD and OPTIONS, or one
// that carries files.
bool ChangesState(const HttpRequest& request);

// "scheme://host[:port]" of a URL or origin (lower-case, the default port dropped); none for
// anything but an http or https URL with a host (user info, "null" and blanks included).
std::optional<std::string> OriginOf(std::string_view url);

// The origin the client reached; none without a usable `Host` header.
std::optional<std::string> OwnOrigin(const HttpRequest& request);

// True when the request's `Origin`, or its `Referer` when it has no `Origin`, is OwnOrigin.
// False with neither header.
bool SameOrigin(const HttpRequest& request);

// The handler for every request but those that change state and are not SameOrigin: these are
// answered 403 and never reach it.
Handler SameOriginOnly(Handler next);

}  // namespace tessim
