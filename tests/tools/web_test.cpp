// `velkan web` as a browser and an intruder meet it, without nodes: the token and its file,
// refusals on every route that shows the board, the Origin check, the connection slots, the
// stop, and the listen addresses it will not serve.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/support/missing_tool.h"
#include "tests/support/velkan_web.h"

namespace {

using testsupport::Http;
using testsupport::HttpReply;
using testsupport::VelkanWeb;

// Starts the same object twice: the first start has to create the token file and the second has to
// read it back, so a token made anew at each start would fail here.
TEST(VelkanWebTest, FirstStartMakesAPrivateTokenAndTheNextKeepsIt) {
  VelkanWeb web;
  // Port 0 lets the kernel pick a free port, so tests can run side by side; web.port() gives the
  // port to connect to.
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct stat st {};
  ASSERT_EQ(stat(web.TokenFile().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 is read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(std::filesystem::path(web.TokenFile()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A hex digit carries 4 bits, so 32 of them can hold 128 bits.
  EXPECT_GE(web.token().size(), 32u);
  EXPECT_EQ(web.token().find_first_not_of("0123456789abcdef"), std::string::npos) << web.token();
  // Standard output is no terminal here: a journal must not get the token.
  EXPECT_EQ(web.firstLine().find(web.token()), std::string::npos) << web.firstLine();
  EXPECT_NE(web.firstLine().find(web.TokenFile()), std::string::npos) << web.firstLine();
  // A copy, so the comparison after the second start is with the old token, whatever token() gives
  // by then.
  std::string first = web.token();
  web.Stop();
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  EXPECT_EQ(web.token(), first);
  // No node runs here, so a signed-in caller gets an empty JSON array.
  HttpReply nodes = Http(web.port(), "GET", "/api/nodes", web.Auth());
  EXPECT_EQ(nodes.status, 200);
  EXPECT_EQ(nodes.body, "[]");
}

// The first start only makes a token file that is known to work. The mode is then the one thing
// changed, so the second start can fail for no other reason.
TEST(VelkanWebTest, ATokenFileOthersMayReadIsRefused) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  web.Stop();
  chmod(web.TokenFile().c_str(), 0644);
  EXPECT_FALSE(web.Start({"--listen", "127.0.0.1:0"}));
  EXPECT_EQ(web.exitCode(), 1);
  EXPECT_NE(web.Errors().find("chmod 600"), std::string::npos) << web.Errors();
}

// What someone else could put in the token's place, each refused at once with a reason.
TEST(VelkanWebTest, ATokenFileThatIsNoPlainFileOrInAFolderOthersMayChangeIsRefused) {
  struct Case {
    std::string name;
    std::string setup;  // a shell command; $F is the token file, $D its folder
    std::string says;
  };
  // The first three setups replace the file, the last two leave it alone and loosen its folder.
  // The FIFO and the folder keep modes 600 and 700, so a check of the permissions alone would let
  // them pass. The link leads to the real token, so it is the link itself that must be refused.
  for (const Case& c : std::vector<Case>{
           {"a FIFO", "rm $F && mkfifo -m 600 $F", "not a plain file"},
           {"a folder", "rm $F && mkdir -m 700 $F", "not a plain file"},
           {"a link to the real one", "mv $F $F.real && ln -s $F.real $F", "cannot open"},
           {"a folder anyone may write", "chmod 777 $D", "chmod 700"},
           {"a folder its group may write", "chmod 770 $D", "chmod 700"},
       }) {
    // A new object for each case, as the setup spoils the token file or its folder.
    VelkanWeb web;
    ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
    web.Stop();
    std::string file = web.TokenFile();
    std::string folder = std::filesystem::path(file).parent_path();
    // The assignments end with a semicolon, so the shell has set F and D before it expands them in
    // the setup.
    std::string cmd = "F='" + file + "' D='" + folder + "'; " + c.setup;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(web.Start({"--listen", "127.0.0.1:0"})) << c.name;
    // A FIFO must not hold the start until someone writes into it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.name;
    EXPECT_EQ(web.exitCode(), 1) << c.name;
    // Exit code 1 is the same for all these cases; only the text shows that the start failed for
    // the expected reason.
    EXPECT_NE(web.Errors().find(c.says), std::string::npos) << c.name << ": " << web.Errors();
  }
}

// Sends 6 routes times 9 ways of lacking the right token, 54 requests in all. They go out in
// batches and are read afterwards, so the delays of a batch run side by side instead of adding up.
TEST(VelkanWebTest, EveryRouteToTheBoardWithoutTheRightTokenIs401) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  const std::string& t = web.token();
  std::string other = t;
  // Swaps the last digit for 0, or for 1 if it was 0 already. The result has the right length and
  // alphabet and differs only at the end, so a comparison has to reach the last character to
  // refuse it.
  other.back() = other.back() == '0' ? '1' : '0';
  // Near misses a comparison that stops short, or ignores the length, would let through.
  struct Token {
    std::string name, value;
  };
  std::vector<Token> tokens{{"another token of the same length", other},
                            {"the token's first character", t.substr(0, 1)},
                            {"the token's first 31 characters", t.substr(0, 31)},
                            {"all but its last character", t.substr(0, t.size() - 1)},
                            {"the token and one character more", t + "0"},
                            {"the token twice", t + t}};
  struct Route {
    std::string method, path;
    bool webSocket = false;
  };
  // An unknown API path and an unsupported method must also give 401, not 404 or 405: the token is
  // checked before the route, so the answer does not tell which routes exist.
  std::vector<Route> routes{{"GET", "/api/nodes"}, {"HEAD", "/api/nodes"},  {"POST", "/api/key"},
                            {"PUT", "/api/key"},   {"GET", "/api/no-such"}, {"GET", "/ws", true}};
  struct Sent {
    std::string what;
    int fd;
  };
  std::vector<Sent> sent;
  std::string origin = "Origin: " + web.Origin() + "\r\n";
  std::string body = "node=1&key=F2";
  // Returns the open descriptor without waiting for an answer. The path is passed apart from the
  // route so that a query can be added to it.
  auto request = [&](const Route& r, const std::string& path, const std::string& headers) {
    return testsupport::SendHttp(
        web.port(), testsupport::HttpRequest(web.port(), r.method, path, headers, body));
  };
  // A dozen at once (each refusal is answered only after a delay), fewer than the slots of
  // those not signed in.
  auto readSent = [&] {
    for (Sent& s : sent) {
      HttpReply reply = testsupport::ReadHttp(s.fd);
      EXPECT_EQ(reply.status, 401) << s.what;
      // The node list is a JSON array, "[]" even when empty, so a bracket in a refusal would mean
      // that the list came along.
      EXPECT_EQ(reply.body.find("["), std::string::npos) << s.what;
    }
    sent.clear();
  };
  for (const Route& r : routes) {
    std::string name = r.method + " " + r.path;
    sent.push_back({name + " without a token", request(r, r.path, origin)});
    // The token is the right one here and in the cookie case below; only the place is wrong, and
    // that alone must be enough for a 401.
    sent.push_back(
        {name + " with the token in the address", request(r, r.path + "?token=" + t, origin)});
    sent.push_back({name + " with the token as a cookie",
                    request(r, r.path, origin + "Cookie: velkan_web=" + t + "\r\n")});
    for (const Token& k : tokens) {
      // Script in a browser cannot set an Authorization header on a WebSocket, so that route takes
      // its token from the WebSocket headers instead.
      std::string headers = r.webSocket ? web.WebSocketHeaders(k.value, web.Origin())
                                        : origin + "Authorization: Bearer " + k.value + "\r\n";
      sent.push_back({name + " with " + k.name, request(r, r.path, headers)});
      // Checked only after a token case, so a batch can pass 12: the first route leaves 9 waiting,
      // the second adds 3 and then a token case, and 13 are read. The largest batch is 15, at the
      // fifth route.
      if (sent.size() >= 12) readSent();
    }
  }
  // Reads the 2 requests left over from the last route, which would otherwise go unchecked.
  readSent();
  EXPECT_NE(web.Errors().find("refused 127.0.0.1"), std::string::npos) << web.Errors();
  // A guess is never written into the log.
  EXPECT_EQ(web.Errors().find(other), std::string::npos);
}

// These requests carry no Authorization header: the page has to load before its user can sign in.
TEST(VelkanWebTest, ThePageIsForAnyoneAndHoldsNothingOfTheBoard) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct Case {
    std::string path, type, holds;
  };
  for (const Case& c : std::vector<Case>{{"/", "text/html", "/app.js"},
                                         {"/?token=" + web.token(), "text/html", "/app.js"},
                                         {"/app.js", "text/javascript", "WebSocket"},
                                         {"/app.css", "text/css", "VelkanCP437"},
                                         {"/font.ttf", "font/ttf", ""}}) {
    HttpReply r = Http(web.port(), "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // Searching backwards from position 0 can match only at the start, so a charset after the type
    // is allowed.
    EXPECT_EQ(r.Header("Content-Type").rfind(c.type, 0), 0u) << c.path;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.path;
    // The page's address may hold the token, as in the second case; this policy keeps the browser
    // from passing that address on as a referrer.
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << c.path;
    // Nothing a browser would send to another port of this host.
    EXPECT_EQ(r.Header("Set-Cookie"), "") << c.path;
  }
  // Outside the API an unknown path is a plain 404 even without a token, whereas /api/no-such
  // gives 401.
  EXPECT_EQ(Http(web.port(), "GET", "/no-such").status, 404);
}

// Each refused case spoils just one of the two conditions: a wrong or absent Origin with the right
// token gives 403, the right Origin without a token gives 401.
TEST(VelkanWebTest, APageOpensItsWebSocketOnlyWithTheTokenAndFromItsOwnOrigin) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct Case {
    std::string name, token, origin;
    int status;
  };
  std::string port = std::to_string(web.port());
  for (const Case& c : std::vector<Case>{
           {"our page", web.token(), web.Origin(), 101},
           {"no Origin", web.token(), "", 403},
           {"another port's page", web.token(), "http://127.0.0.1:1", 403},
           {"another site's page", web.token(), "http://evil.example", 403},
           {"https for http", web.token(), "https://127.0.0.1:" + port, 403},
           {"no token", "", web.Origin(), 401},
       }) {
    int fd = testsupport::SendHttp(
        web.port(), testsupport::HttpRequest(web.port(), "GET", "/ws",
                                             web.WebSocketHeaders(c.token, c.origin)));
    // The WebSocket stays open: read only the answer's head.
    HttpReply r = testsupport::ReadHttp(fd, c.status == 101 ? 1000 : 10000);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 101) {
      // The whole value is compared, so the answer must name this protocol alone and not repeat
      // the token.
      EXPECT_EQ(r.Header("Sec-WebSocket-Protocol"), "velkan");
    }
  }
}

// Every POST here is signed in, so the status depends on the Origin and the body alone.
TEST(VelkanWebTest, KeysNeedThePagesOwnOriginAndNeverOpenTheShell) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  struct Case {
    std::string name, origin, body;
    int status;
  };
  // No node is running, yet the Alt+J cases expect 403 and not 409, so the key is judged before
  // the node is looked up. %1Bj decodes to ESC and j, the bytes a terminal sends for Alt+J, and
  // the case with F2 first catches a check that looks only at the first key.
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
           {"Alt+Shift+J", "Origin: " + web.Origin() + "\r\n", "node=1&key=M-S-j", 403},
           {"Alt+J as ESC j", "Origin: " + web.Origin() + "\r\n", "node=1&text=%1Bj", 403},
           {"Alt+J after F2", "Origin: " + web.Origin() + "\r\n", "node=1&key=F2&key=M-J", 403},
           {"nothing to send", "Origin: " + web.Origin() + "\r\n", "node=1", 400},
           {"our page, no such node", "Origin: " + web.Origin() + "\r\n", "node=9&key=F2", 409},
       }) {
    HttpReply r = Http(web.port(), "POST", "/api/key", web.Auth() + c.origin, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_NE(web.Errors().find("refused 127.0.0.1"), std::string::npos);
  EXPECT_NE(web.Errors().find("refused: Alt+J"), std::string::npos) << web.Errors();
  // With the token the route is known but takes no GET, hence 405.
  EXPECT_EQ(Http(web.port(), "GET", "/api/key", web.Auth()).status, 405);
}

TEST(VelkanWebTest, ReadOnlyRefusesKeys) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0", "--read-only"})) << web.Errors();
  // Token and Origin are both right, so only the read-only switch can be the cause of the 403; the
  // body check below confirms it.
  HttpReply r = Http(web.port(), "POST", "/api/key",
                     web.Auth() + "Origin: " + web.Origin() + "\r\n", "node=1&key=F2");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("read-only"), std::string::npos);
}

TEST(VelkanWebTest, ListeningBeyondLoopbackWithoutTlsIsRefused) {
  // The first two are the wildcard addresses of IPv4 and IPv6. The third is from a range reserved
  // for documentation, which a host does not normally have, so the refusal has to come before any
  // attempt to bind.
  for (const char* listen : {"0.0.0.0:0", "[::]:0", "192.0.2.7:8023"}) {
    VelkanWeb web;
    EXPECT_FALSE(web.Start({"--listen", listen})) << listen;
    EXPECT_EQ(web.exitCode(), 2) << listen;
    std::string e = web.Errors();
    EXPECT_NE(e.find("--tls-cert"), std::string::npos) << e;
    EXPECT_NE(e.find("--tls-key"), std::string::npos) << e;
  }
  VelkanWeb web;
  // The certificate file does not exist, but the message must be about the missing key: the pair
  // is checked before the file is opened.
  EXPECT_FALSE(web.Start({"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem"}));
  EXPECT_NE(web.Errors().find("go together"), std::string::npos) << web.Errors();
}

TEST(VelkanWebTest, WithACertificateItSpeaksTls) {
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    VELKAN_SKIP_WITHOUT_TOOL("needs openssl and curl");
  VelkanWeb web;
  std::string cert = web.Dir() + "/cert.pem", key = web.Dir() + "/key.pem";
  // The certificate signs itself and lasts a day; -nodes leaves the key without a passphrase,
  // which nobody could type in here.
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key}))
      << web.Errors();
  EXPECT_EQ(web.firstLine().find("https://127.0.0.1:"), web.firstLine().find("https://"));
  std::string base = "https://127.0.0.1:" + std::to_string(web.port());
  // -k accepts the self-signed certificate, and -i puts the status line at the start of the
  // output, where the checks look for it.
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
  EXPECT_EQ(curl(base + "/api/nodes").rfind("HTTP/1.1 401", 0), 0u);
  std::string in = curl("-H 'Authorization: Bearer " + web.token() + "' " + base + "/api/nodes");
  EXPECT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
  // Plain HTTP to the TLS port gets nothing.
  EXPECT_EQ(Http(web.port(), "GET", "/api/nodes", web.Auth()).status, 0);
}

}  // namespace

namespace {

// Idle connections, as any local user can open them: a loopback TCP connection that sends
// nothing.
std::vector<int> OpenIdle(int port, int n) {
  std::vector<int> fds;
  // The caller must close these descriptors, and check them too: a failed connection is not left
  // out.
  for (int i = 0; i < n; ++i) fds.push_back(testsupport::SendHttp(port, ""));
  return fds;
}

TEST(VelkanWebTest, IdleConnectionsDoNotKeepTheSysopOut) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  std::vector<int> idle = OpenIdle(web.port(), 64);
  // Stops the test if a connection failed, as the checks below mean something only with all 64
  // open.
  for (int fd : idle) ASSERT_GE(fd, 0);
  // The sysop's page and its API still answer, while all 64 are held open.
  EXPECT_EQ(Http(web.port(), "GET", "/").status, 200);
  EXPECT_EQ(Http(web.port(), "GET", "/api/nodes", web.Auth()).status, 200);
  int ws = testsupport::SendHttp(
      web.port(), testsupport::HttpRequest(web.port(), "GET", "/ws",
                                           web.WebSocketHeaders(web.token(), web.Origin())));
  EXPECT_EQ(testsupport::ReadHttp(ws, 1000).status, 101);
  // More idle ones push the oldest out; a signed-in page keeps its slot.
  std::vector<int> more = OpenIdle(web.port(), 64);
  EXPECT_EQ(Http(web.port(), "GET", "/api/nodes", web.Auth()).status, 200);
  // Those that waited are closed: at the latest after the short time a request has.
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // A closed connection becomes readable and read gives 0, or -1 after a reset; a byte of data
    // would not count. The server's time limits run at once for all of them, so the 8 seconds
    // allowed for each do not add up in practice.
    if (poll(&p, 1, 8000) == 1 && read(fd, &c, 1) <= 0) ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, 64);
  for (int fd : more) close(fd);
}

TEST(VelkanWebTest, StoppedWithAPageOpenItEndsInOrder) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"})) << web.Errors();
  int ws = testsupport::SendHttp(
      web.port(), testsupport::HttpRequest(web.port(), "GET", "/ws",
                                           web.WebSocketHeaders(web.token(), web.Origin())));
  pollfd p{ws, POLLIN, 0};
  // Waits for the handshake's answer, without reading it, so that the server has dealt with the
  // page before it is told to stop.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  std::vector<int> idle = OpenIdle(web.port(), 3);
  // The page and the idle connections are still open on this side, so the server has to end them
  // by itself and still exit with 0.
  EXPECT_EQ(web.Stop(), 0) << web.Errors();
  // A build with sanitizers reports on standard error, so a memory or thread fault during the stop
  // shows up here.
  EXPECT_EQ(web.Errors().find("Sanitizer"), std::string::npos) << web.Errors();
  close(ws);
  for (int fd : idle) close(fd);
}

}  // namespace
