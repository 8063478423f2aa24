/*
 * Tests the codec, the key file, the request and response helpers and revocations through the
 * public API. Key and revocation state are shared by the whole process, so tests that load a key
 * or a revocation file change what later tests see; the revocation test ends by loading an empty
 * path, so later revocations stay in memory.
 */
#include "tessim/user_cookie.h"

#include "tessim/testing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessim {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(UserCookieCodec, OnlyAuthenticValuesDecode) {
  UserCookieCodec codec(std::string(32, 'k'));
  UserCookieCodec other(std::string(32, 'o'));
  // An ASCII name, the empty name, non-ASCII UTF-8 and a 500-byte name.
  for (const std::string& user : std::vector<std::string>{"admin", "", "Jürgen Ä", std::string(500, 'u')}) {
    SCOPED_TRACE(user);
    std::string v = codec.Encode(user);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(codec.Decode(v), user);
    EXPECT_NE(codec.Encode(user), v);  // a fresh nonce every time
    EXPECT_FALSE(other.Decode(v).has_value());
    // Changing every seventh character must break either the canonical Base64 check or the GCM
    // tag.
    for (size_t i = 0; i < v.size(); i += 7) {
      std::string changed = v;
      changed[i] = changed[i] == 'A' ? 'B' : 'A';
      EXPECT_FALSE(codec.Decode(changed).has_value()) << i;
    }
    // Dropping the last character makes the text undecodable or changes the bytes, so decoding or
    // the tag check fails.
    EXPECT_FALSE(codec.Decode(v.substr(0, v.size() - 1)).has_value());
  }
  // "" and "AAAA" are too short (0 and 3 bytes), "admin" has 5 characters, a length whole bytes
  // never give, "====" and "a+b/" use characters base64url never emits, and "!!!!" is not Base64
  // at all.
  for (const char* junk : {"", "admin", "====", "a+b/", "!!!!", "AAAA"}) {
    SCOPED_TRACE(junk);
    EXPECT_FALSE(codec.Decode(junk).has_value());
  }
  // A key of the wrong length gives an empty value.
  EXPECT_EQ(UserCookieCodec("short").Encode("x"), "");
}

TEST(UserCookieKey, MadeOnceWithPrivateModeAndReadBack) {
  TempDir dir;
  std::string path = dir.file("cookie.key");
  ASSERT_FALSE(LoadUserCookieKey(path).has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string value = UserCookie()->Encode("admin");

  // A restart reads the same key: old cookies still hold.
  ASSERT_FALSE(LoadUserCookieKey(path).has_value());
  EXPECT_EQ(UserCookie()->Decode(value), "admin");
  // Only the key file remains: the temporary file of makeKey was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Another key file: old cookies give no user.
  ASSERT_FALSE(LoadUserCookieKey(dir.file("other.key")).has_value());
  EXPECT_FALSE(UserCookie()->Decode(value).has_value());

  // A 9-byte file fails the exact-size check of readKey.
  std::ofstream(dir.file("bad.key")) << "too short";
  auto err = LoadUserCookieKey(dir.file("bad.key"));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("32 bytes"), std::string::npos);
  // A missing directory reads as a missing file, and making the key then fails at mkstemp.
  EXPECT_TRUE(LoadUserCookieKey(dir.file("nosuchdir/cookie.key")).has_value());
}

TEST(UserCookie, SetReadDelete) {
  HttpResponse reply;
  SetUserCookie(reply, "admin");
  ASSERT_EQ(reply.cookies().size(), 1u);
  const Cookie& c = reply.cookies()[0];
  EXPECT_EQ(c.name, "userid");
  EXPECT_EQ(c.path, "/");
  EXPECT_EQ(c.maxAge, 0);
  EXPECT_TRUE(c.httpOnly);
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.sameSite, "Lax");

  HttpRequest req;
  EXPECT_EQ(UserCookieValue(req), "");
  req.cookies = {{"userid", c.value}};
  EXPECT_EQ(UserCookieValue(req), "admin");
  req.cookies = {{"userid", "forged"}};
  EXPECT_EQ(UserCookieValue(req), "");

  // Appends a second cookie to the same reply.
  DeleteUserCookie(reply, true);
  const Cookie& d = reply.cookies()[1];
  EXPECT_EQ(d.value, "");
  EXPECT_LT(d.maxAge, 0);
  EXPECT_TRUE(d.httpOnly);
  EXPECT_TRUE(d.secure);
}

TEST(UserCookieCodec, ValuesCarryTheirIssueTimeAndLifetime) {
  UserCookieCodec codec(std::string(32, 'k'));
  int64_t now = NowMicros();
  // Open returns the times unchanged whatever the expiry, and only Decode applies it: an hour old
  // with two to live is valid, two hours old with one to live is not, and neither is lifetime 0.
  struct Case {
    const char* name;
    int64_t issued;
    int64_t lifetime;
    bool valid;
  } cases[] = {
      {.name = "fresh", .issued = now, .lifetime = 3600, .valid = true},
      {"an hour old, two to live", now - 3600'000000LL, 7200, true},
      {"lifetime passed", now - 7200'000000LL, 3600, false},
      {"no lifetime", now, 0, false},
      {"issued long ago", 0, kUserCookieLifetime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = codec.Encode("ann", c.issued, c.lifetime);
    ASSERT_FALSE(v.empty());
    std::optional<UserToken> t = codec.Open(v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->user, "ann");
    EXPECT_EQ(t->issued, c.issued);
    EXPECT_EQ(t->lifetime, c.lifetime);
    EXPECT_EQ(codec.Decode(v).has_value(), c.valid);
  }
  // A negative lifetime does not fit the 4-byte field.
  EXPECT_EQ(codec.Encode("ann", now, -1), "");
}

TEST(UserCookie, RevokedValuesGiveNoUserAlsoAfterARestart) {
  TempDir dir;
  std::string path = dir.file("cookie.revoked");
  ASSERT_FALSE(LoadUserCookieRevocations(path).has_value());  // a missing file is no revocation
  auto valueOf = [](std::string_view user) {
    HttpResponse reply;
    SetUserCookie(reply, user);
    return reply.cookies().at(0).value;
  };
  auto userOf = [](const std::string& value) {
    HttpRequest req;
    req.cookies = {{"userid", value}};
    return UserCookieValue(req);
  };
  // The odd name holds a space, a percent sign and a newline, which must survive the escaped line
  // format of the file.
  std::string before = valueOf("ann"), bob = valueOf("bob"), odd = valueOf("a b%\nc");
  EXPECT_EQ(userOf(before), "ann");
  RevokeUserCookies("ann");
  RevokeUserCookies("a b%\nc");
  EXPECT_EQ(userOf(before), "") << "revoked";
  EXPECT_EQ(userOf(odd), "");
  EXPECT_EQ(userOf(bob), "bob") << "other users keep theirs";
  // SetUserCookie issues after the revocation time, so a new login counts at once.
  std::string after = valueOf("ann");
  EXPECT_EQ(userOf(after), "ann") << "a login after the revocation counts";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart reads the file.
  ASSERT_FALSE(LoadUserCookieRevocations(dir.file("elsewhere")).has_value());
  EXPECT_EQ(userOf(before), "ann") << "without the file the revocation is gone";
  // Reloading the file brings back both revocations, the escaped name included, while the later
  // login and other users still count.
  ASSERT_FALSE(LoadUserCookieRevocations(path).has_value());
  EXPECT_EQ(userOf(before), "");
  EXPECT_EQ(userOf(odd), "");
  EXPECT_EQ(userOf(after), "ann");
  EXPECT_EQ(userOf(bob), "bob");
  ASSERT_FALSE(LoadUserCookieRevocations("").has_value());  // in memory only again
}

}  // namespace
}  // namespace tessim
