#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "qarn/logging.h"
#include "tessim/acme/internal/client.h"

namespace tessim::acme::internal {

using json = nlohmann::json;

namespace {

constexpr int kNonceRetries = 10;
constexpr auto kPollLimit = std::chrono::minutes(5);
constexpr const char* kJose = "application/jose+json";

json parse(const Fetched& f) {
  json j = json::parse(f.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member when it is an object; an empty object for anything else.
const json& objectAt(const json& j, const char* key) {
  static const json empty = json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// A nonce is base64url (RFC 8555 6.5.1).
bool isNonce(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A URL of a reply header: printable ASCII without blanks (it goes into signed JSON).
bool isUrl(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The problem document's words, for an error text.
std::string problem(const json& j, int status) {
  std::string type = text(j, "type"), detail = text(j, "detail");
  auto subs = j.find("subproblems");  // end() for anything but an object
  if (subs != j.end() && subs->is_array()) {
    for (const json& sub : *subs) {
      if (sub.is_object()) detail += "; " + text(sub, "detail");
    }
  }
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
  std::string out = detail.empty() ? "status " + std::to_string(status) : detail;
  if (!type.empty()) out += " (" + type + ")";
  return out;
}

}  // namespace

Client::Client(std::string directoryUrl, Fetcher& fetcher, const Key& accountKey, std::string email,
               const std::atomic<bool>* cancelled)
    : directoryUrl_(std::move(directoryUrl)),
      fetcher_(fetcher),
      key_(accountKey),
      email_(std::move(email)),
      cancelled_(cancelled) {}

std::optional<qarn::Error> Client::begin() {
  auto dir = fetcher_.Do("GET", directoryUrl_);
  if (!dir.ok()) return *dir.error;
  if (dir.value.status != 200) return qarn::Error{"acme directory " + directoryUrl_ + ": status " + std::to_string(dir.value.status)};
  json d = parse(dir.value);
  newNonce_ = text(d, "newNonce");
  newAccount_ = text(d, "newAccount");
  newOrder_ = text(d, "newOrder");
  if (newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) {
    return qarn::Error{"acme directory " + directoryUrl_ + ": no newNonce, newAccount or newOrder"};
  }
  json account = {{"termsOfServiceAgreed", true}};
  if (!email_.empty()) account["contact"] = json::array({"mailto:" + email_});
  auto made = post(newAccount_, account.dump());
  if (!made.ok()) return *made.error;
  kid_ = made.value.header("Location");
  if (!isUrl(kid_)) {
    kid_.clear();
    return qarn::Error{"acme account: no URL in the reply's Location"};
  }
  return std::nullopt;
}

qarn::Result<Fetched> Client::post(const std::string& url, const std::string& payload, const std::string& accept) {
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty()) {
      auto n = fetcher_.Do("HEAD", newNonce_);
      if (!n.ok()) return *n.error;
      nonce_ = n.value.header("Replay-Nonce");
      if (!isNonce(nonce_)) {
        nonce_.clear();
        return qarn::Error{"acme: no nonce from " + newNonce_};
      }
    }
    json header = {{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
    if (kid_.empty()) {
      header["jwk"] = json::parse(key_.Jwk());
    } else {
      header["kid"] = kid_;
    }
    std::string protectedPart = Base64Url(header.dump());
    std::string payloadPart = Base64Url(payload);
    std::string signature = key_.SignES256(protectedPart + "." + payloadPart);
    if (signature.empty()) return qarn::Error{"acme: signing failed"};
    json body = {{"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(signature)}};
    nonce_.clear();
    auto r = fetcher_.Do("POST", url, body.dump(), kJose, accept);
    if (!r.ok()) return *r.error;
    nonce_ = r.value.header("Replay-Nonce");
    if (!isNonce(nonce_)) nonce_.clear();  // the next request asks for a fresh one
    if (r.value.status < 400) return r;
    json p = parse(r.value);
    if (text(p, "type") == "urn:ietf:params:acme:error:badNonce" && attempt < kNonceRetries) continue;
    return qarn::Error{"acme: " + url + ": " + problem(p, r.value.status)};
  }
}

// Waits as the reply's Retry-After says, else a little longer each round.
std::optional<qarn::Error> Client::wait(const Fetched& reply, int round) {
  auto pause = std::chrono::milliseconds(std::min(2000, 100 << std::min(round, 5)));
  std::string after = reply.header("Retry-After");
  if (int64_t s = 0; !after.empty() && qarn::ParseInt64(after, &s) && s >= 0) {
    pause = std::chrono::seconds(std::min<int64_t>(s, 60));
  }
  auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled_ && *cancelled_) return qarn::Error{"acme: cancelled"};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
  return std::nullopt;
}

qarn::Result<std::string> Client::Obtain(const std::vector<std::string>& names, const Key& certificateKey,
                                         const Publish& publish) {
  // A reply of a shape nobody checked for is this order's failure, never the process's end.
  try {
    return obtain(names, certificateKey, publish);
  } catch (const std::exception& e) {
    return qarn::Error{std::string("acme: a malformed reply: ") + e.what()};
  }
}

qarn::Result<std::string> Client::obtain(const std::vector<std::string>& names, const Key& certificateKey,
                                         const Publish& publish) {
  if (kid_.empty()) {
    if (auto err = begin()) return *err;
  }
  json ids = json::array();
  for (const std::string& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  auto made = post(newOrder_, json{{"identifiers", ids}}.dump());
  if (!made.ok()) return *made.error;
  std::string orderUrl = made.value.header("Location");
  json order = parse(made.value);
  if (!isUrl(orderUrl)) return qarn::Error{"acme order: no URL in the reply's Location"};

  auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  // Polls the URL until its status leaves the given ones.
  auto poll = [&](const std::string& url, json& into, std::initializer_list<const char*> waiting) -> std::optional<qarn::Error> {
    for (int round = 0;; ++round) {
      std::string status = text(into, "status");
      if (std::none_of(waiting.begin(), waiting.end(), [&](const char* w) { return status == w; })) return std::nullopt;
      if (std::chrono::steady_clock::now() > deadline) return qarn::Error{"acme: " + url + " still " + status};
      auto r = post(url, "");
      if (!r.ok()) return *r.error;
      into = parse(r.value);
      if (std::none_of(waiting.begin(), waiting.end(), [&](const char* w) { return text(into, "status") == w; })) {
        return std::nullopt;
      }
      if (auto err = wait(r.value, round)) return err;
    }
  };

  for (const json& a : order.value("authorizations", json::array())) {
    if (!a.is_string()) continue;
    std::string authzUrl = a.get<std::string>();
    auto got = post(authzUrl, "");
    if (!got.ok()) return *got.error;
    json authz = parse(got.value);
    std::string name = text(objectAt(authz, "identifier"), "value");
    if (text(authz, "status") == "valid") continue;
    json challenge;
    for (const json& c : authz.value("challenges", json::array())) {
      if (c.is_object() && text(c, "type") == "http-01") challenge = c;
    }
    std::string token = challenge.is_object() ? text(challenge, "token") : "";
    if (token.empty()) return qarn::Error{"acme: no http-01 challenge for " + name};
    publish(token, token + "." + key_.Thumbprint());
    struct Withdraw {
      const Publish& p;
      const std::string& t;
      ~Withdraw() { p(t, ""); }
    } withdraw{publish, token};
    if (auto r = post(text(challenge, "url"), "{}"); !r.ok()) return *r.error;
    if (auto err = poll(authzUrl, authz, {"pending", "processing"})) return *err;
    if (text(authz, "status") != "valid") {
      std::string why;
      for (const json& c : authz.value("challenges", json::array())) {
        if (!c.is_object() || !c.contains("error")) continue;
        why = c.at("error").is_object() ? problem(c.at("error"), 0) : "an error of no known form";
      }
      return qarn::Error{"acme: authorization of " + name + " is " + text(authz, "status") + (why.empty() ? "" : ": " + why)};
    }
  }

  if (auto err = poll(orderUrl, order, {"pending"})) return *err;
  if (text(order, "status") != "ready") return qarn::Error{"acme: order is " + text(order, "status")};
  auto csr = certificateKey.Csr(names);
  if (!csr.ok()) return *csr.error;
  auto finalized = post(text(order, "finalize"), json{{"csr", Base64Url(csr.value)}}.dump());
  if (!finalized.ok()) return *finalized.error;
  order = parse(finalized.value);
  if (auto err = poll(orderUrl, order, {"ready", "processing"})) return *err;
  if (text(order, "status") != "valid" || text(order, "certificate").empty()) {
    return qarn::Error{"acme: order is " + text(order, "status") + " after finalize"};
  }
  auto chain = post(text(order, "certificate"), "", "application/pem-certificate-chain");
  if (!chain.ok()) return *chain.error;
  return chain.value.body;
}

}  // namespace tessim::acme::internal
