// `velkan web` as a browser and an intruder meet it, without nodes: the token, the cookie,
// refusals on every route, the Origin check and the listen addresses it will not serve.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/missing_tool.h"
#include "tests/support/velkan_web.h"

namespace {

using testsupport::Http;
using testsupport::HttpReply;
using testsupport::VelkanWeb;

TEST(VelkanWebTest, FirstStartMakesAPrivateTokenAndTheNextKeepsIt) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct stat st {};
  ASSERT_EQ(stat(web.TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(std::filesystem::path(web.TokenFile()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_GE(web.token().size(), 32u);
  EXPECT_EQ(web.token().find_first_not_of("0123456789abcdef"), std::string::npos) << web.token();
  // Standard output is no terminal here: a journal must not get the token.
  EXPECT_EQ(web.firstLine().find(web.token()), std::string::npos) << web.firstLine();
  EXPECT_NE(web.firstLine().find(web.TokenFile()), std::string::npos) << web.firstLine();
  std::string first = web.token();
  web.Stop();
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  EXPECT_EQ(web.token(), first);
  EXPECT_EQ(Http(web.port(), "GET", "/", web.Cookie()).status, 200);
}

TEST(VelkanWebTest, ATokenFileOthersMayReadIsRefused) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  web.Stop();
  chmod(web.TokenFile().c_str(), 0644);
  EXPECT_FALSE(web.Start({"--listen", "127.0.0.1:0"}));
  EXPECT_EQ(web.exitCode(), 1);
  EXPECT_NE(web.Errors().find("chmod 600"), std::string::npos) << web.Errors();
}

TEST(VelkanWebTest, EveryRouteWithoutTheRightTokenIs401) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  std::string wrong(web.token().size(), '0');
  struct Case {
    std::string method, path;
  };
  std::vector<Case> routes{{"GET", "/"},         {"GET", "/index.html"}, {"GET", "/app.js"},
                           {"GET", "/app.css"},  {"GET", "/font.ttf"},   {"GET", "/events"},
                           {"POST", "/api/key"}, {"GET", "/no-such"},    {"HEAD", "/"},
                           {"PUT", "/api/key"}};
  struct Sent {
    std::string what;
    int fd;
  };
  std::vector<Sent> sent;
  // All at once: each refusal is answered only after a delay.
  for (const Case& r : routes) {
    std::string sep = r.path.find('?') == std::string::npos ? "?" : "&";
    std::string origin = "Origin: " + web.Origin() + "\r\n";
    std::string body = "node=1&key=F2";
    sent.push_back(
        {r.method + " " + r.path + " without a token",
         testsupport::SendHttp(
             web.port(), testsupport::HttpRequest(web.port(), r.method, r.path, origin, body))});
    sent.push_back({r.method + " " + r.path + " with a wrong cookie",
                    testsupport::SendHttp(
                        web.port(), testsupport::HttpRequest(
                                        web.port(), r.method, r.path,
                                        origin + "Cookie: velkan_web=" + wrong + "\r\n", body))});
    sent.push_back(
        {r.method + " " + r.path + " with a wrong token",
         testsupport::SendHttp(
             web.port(), testsupport::HttpRequest(web.port(), r.method,
                                                  r.path + sep + "token=" + wrong, origin, body))});
  }
  for (Sent& s : sent) {
    HttpReply reply = testsupport::ReadHttp(s.fd);
    EXPECT_EQ(reply.status, 401) << s.what;
    EXPECT_EQ(reply.Header("Set-Cookie"), "") << s.what;
  }
  EXPECT_NE(web.Errors().find("refused 127.0.0.1"), std::string::npos) << web.Errors();
  // A guess is never written into the log.
  EXPECT_EQ(web.Errors().find(wrong), std::string::npos);
}

TEST(VelkanWebTest, TheTokenInTheAddressBecomesACookieAndLeavesTheAddressBar) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  HttpReply in = Http(web.port(), "GET", "/?token=" + web.token());
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Location"), "/");
  std::string cookie = in.Header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("velkan_web=" + web.token() + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(web.Errors().find("sign-in from 127.0.0.1:"), std::string::npos) << web.Errors();

  struct Case {
    std::string path, type, holds;
  };
  for (const Case& c : std::vector<Case>{{"/", "text/html", "/app.js"},
                                         {"/app.js", "text/javascript", "EventSource"},
                                         {"/app.css", "text/css", "VelkanCP437"},
                                         {"/font.ttf", "font/ttf", ""}}) {
    HttpReply r = Http(web.port(), "GET", c.path, web.Cookie());
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type").rfind(c.type, 0), 0u) << c.path;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.path;
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << c.path;
  }
}

TEST(VelkanWebTest, KeysNeedThePagesOwnOriginAndNeverOpenTheShell) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct Case {
    std::string name, origin, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"no Origin", "", "node=1&key=F2", 403},
           {"another site", "Origin: http://evil.example\r\n", "node=1&key=F2", 403},
           {"another port", "Origin: http://127.0.0.1:1\r\n", "node=1&key=F2", 403},
           {"another host of the same length",
            "Origin: http://127.0.0.2:" + std::to_string(web.port()) + "\r\n", "node=1&key=F2",
            403},
           {"https for http", "Origin: https://127.0.0.1:" + std::to_string(web.port()) + "\r\n",
            "node=1&key=F2", 403},
           {"Alt+J", "Origin: " + web.Origin() + "\r\n", "node=1&key=M-j", 403},
           {"nothing to send", "Origin: " + web.Origin() + "\r\n", "node=1", 400},
           {"our page, no such node", "Origin: " + web.Origin() + "\r\n", "node=9&key=F2", 409},
       }) {
    HttpReply r = Http(web.port(), "POST", "/api/key", web.Cookie() + c.origin, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_NE(web.Errors().find("refused a key from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(Http(web.port(), "GET", "/api/key", web.Cookie()).status, 405);
}

TEST(VelkanWebTest, ReadOnlyRefusesKeys) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0", "--read-only"})) << web.Errors();
  HttpReply r = Http(web.port(), "POST", "/api/key",
                     web.Cookie() + "Origin: " + web.Origin() + "\r\n", "node=1&key=F2");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("read-only"), std::string::npos);
}

TEST(VelkanWebTest, ListeningBeyondLoopbackWithoutTlsIsRefused) {
  for (const char* listen : {"0.0.0.0:0", "[::]:0", "192.0.2.7:8023"}) {
    VelkanWeb web;
    EXPECT_FALSE(web.Start({"--listen", listen})) << listen;
    EXPECT_EQ(web.exitCode(), 2) << listen;
    std::string e = web.Errors();
    EXPECT_NE(e.find("--tls-cert"), std::string::npos) << e;
    EXPECT_NE(e.find("--tls-key"), std::string::npos) << e;
  }
  VelkanWeb web;
  EXPECT_FALSE(web.Start({"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem"}));
  EXPECT_NE(web.Errors().find("go together"), std::string::npos) << web.Errors();
}

TEST(VelkanWebTest, WithACertificateItSpeaksTlsAndTheCookieIsSecure) {
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs openssl and curl");
  VelkanWeb web;
  std::string cert = web.Dir() + "/cert.pem", key = web.Dir() + "/key.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key}))
      << web.Errors();
  EXPECT_EQ(web.firstLine().find("https://127.0.0.1:"), web.firstLine().find("https://"));
  std::string base = "https://127.0.0.1:" + std::to_string(web.port());
  auto curl = [&](const std::string& args) {
    std::string cmd = "curl -k -s -i " + args + " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  };
  EXPECT_EQ(curl(base + "/").rfind("HTTP/1.1 401", 0), 0u);
  std::string in = curl("'" + base + "/?token=" + web.token() + "'");
  EXPECT_EQ(in.rfind("HTTP/1.1 303", 0), 0u) << in;
  EXPECT_NE(in.find("; Secure"), std::string::npos) << in;
  // Plain HTTP to the TLS port gets nothing.
  EXPECT_EQ(Http(web.port(), "GET", "/", web.Cookie()).status, 0);
}

}  // namespace
