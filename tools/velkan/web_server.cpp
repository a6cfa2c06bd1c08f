/*
 * Serves the nodes' page over HTTP or HTTPS from a single event loop. ServeWeb() checks the
 * options, binds and runs the loop; Accept() makes one Session per connection, which reads a
 * request, checks the token and answers, again and again while the connection is kept alive. A
 * request for /events turns its Session into a lasting stream: it joins the Server's client list,
 * and each change the hub reports is sent as the difference from what that page was last sent. The
 * first such stream switches the hub's watching on and the last to go switches it off. Keys come
 * back through POST /api/key and go straight to the hub.
 */
#include "tools/velkan/web_server.h"

#include <unistd.h>

#include <utility>  // Boost 1.74's asio uses std::exchange without it
// Beast's texts as the standard's string_view, as the rest of the program has them.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <list>
#include <memory>
#include <optional>

#include "host/cp437.h"
#include "tools/velkan/web_assets.h"
#include "tools/velkan/web_token.h"

namespace velkan::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Used for the TLS handshake, for reading a request and for writing an ordinary answer. It also
// covers the wait for the next request, so a kept-alive connection that stays idle closes after 30
// seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A browser that has not taken one update in this time is dropped; the nodes never wait.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kUpdateGap = std::chrono::milliseconds(33);  // at most about 30 a second
// Sent whether or not anything else was, so that a stream with unchanging nodes still carries some
// bytes.
constexpr auto kKeepAlive = std::chrono::seconds(25);
constexpr auto kRefusalDelay = std::chrono::seconds(1);
// Update streams count too: each open page holds one of the 64 for as long as it is open.
constexpr size_t kMaxConnections = 64;
constexpr const char* kCookie = "velkan_web";

void Log(const std::string& what) {
  std::time_t t = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  std::cerr << when << " velkan web: " << what << std::endl;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Splits at the first '?': "/events?node=1" gives "/events" and "node=1". Without a '?' q is npos,
// so substr takes the whole target and the query becomes empty. Nothing is percent-decoded here;
// FormValue() does that for the query.
std::string Target(std::string_view target, std::string* query) {
  size_t q = target.find('?');
  if (query) *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::string(target.substr(0, q));
}

bool ParseListen(const std::string& text, asio::ip::address& address, unsigned short& port,
                 std::string& error) {
  // The last colon, since an IPv6 address has colons of its own: "[::1]:8023" splits into "[::1]"
  // and "8023", and the brackets come off below.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "--listen takes ADDRESS:PORT, not " + text;
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // make_address() takes only numeric addresses and looks no names up, so this one name is
  // translated by hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "--listen: " + host + " is not an IP address";
    return false;
  }
  char* end = nullptr;
  long p = std::strtol(portText.c_str(), &end, 10);
  // The empty text needs its own test: strtol gives 0 for it with *end already at the terminator,
  // which would pass as port 0. A given port 0 is allowed and lets the system choose; ServeWeb()
  // prints the port it got.
  if (portText.empty() || *end || p < 0 || p > 65535) {
    error = "--listen: " + portText + " is not a port number";
    return false;
  }
  port = static_cast<unsigned short>(p);
  return true;
}

}  // namespace

// The result is never empty, "[]" at the least, which Session::Changes() relies on to send a list
// to every new page.
std::string NodesJson(const std::vector<NodeView>& nodes) {
  std::string out = "[";
  for (const NodeView& n : nodes) {
    // Longer than the opening bracket means that a node is already there, so a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, n.id);
    out += ",\"node\":" + std::to_string(n.node) + ",\"pid\":" + std::to_string(n.pid);
    static const std::pair<const char*, std::string NodeView::*> texts[] = {
        {"caller", &NodeView::caller},
        {"location", &NodeView::location},
        {"line", &NodeView::line},
        {"speed", &NodeView::speed},
        {"minutesLeft", &NodeView::minutesLeft},
        {"level", &NodeView::level},
        {"activity", &NodeView::activity},
        {"since", &NodeView::since}};
    for (const auto& [name, field] : texts) {
      out += ",\"" + std::string(name) + "\":";
      AppendJsonString(out, n.*field);
    }
    out += std::string(",\"ended\":") + (n.ended ? "true" : "false");
    // errorLevel and endReason appear only for ended nodes; a reader must look at "ended" first.
    if (n.ended) {
      out += ",\"errorLevel\":" + std::to_string(n.errorLevel) + ",\"endReason\":";
      AppendJsonString(out, n.endReason);
    }
    out += '}';
  }
  return out + "]";
}

// The cursor is always included, so a mere cursor move gives an object with an empty "lines". Each
// line is its row number and its runs of attribute and text: a three-cell row 0 of 0x0741, 0x0742,
// 0x1F43 becomes [0,[[7,"AB"],[31,"C"]]].
std::string ScreenJson(const NodeScreen& now, const NodeScreen* before) {
  // Rows can be compared only between screens of the same shape. The equal cell counts also keep
  // std::equal below within before->cells.
  bool full = !before || before->rows != now.rows || before->cols != now.cols ||
              before->cells.size() != now.cells.size();
  std::string out = std::string("{\"full\":") + (full ? "true" : "false");
  out += ",\"rows\":" + std::to_string(now.rows) + ",\"cols\":" + std::to_string(now.cols);
  out += ",\"cursor\":[" + std::to_string(now.cursorRow) + "," + std::to_string(now.cursorCol) +
         "," + (now.cursorShown ? "1" : "0") + "],\"lines\":[";
  bool first = true;
  for (int r = 0; r < now.rows; ++r) {
    size_t from = static_cast<size_t>(r) * now.cols;
    // Stops at the first row that the cells don't fill completely, so a screen without cells gives
    // no lines.
    if (from + now.cols > now.cells.size()) break;
    if (!full && std::equal(now.cells.begin() + from, now.cells.begin() + from + now.cols,
                            before->cells.begin() + from))
      continue;
    if (!first) out += ',';
    first = false;
    out += "[" + std::to_string(r) + ",[";
    // Runs of one attribute: the page draws each as one element.
    int c = 0;
    while (c < now.cols) {
      uint8_t attr = now.cells[from + c] >> 8;
      std::string text;
      while (c < now.cols && (now.cells[from + c] >> 8) == attr) {
        uint8_t ch = now.cells[from + c] & 0xFF;
        // A zero cell is shown as a space, which keeps every following character in its column.
        text += ch == 0 ? std::string(" ") : host::Cp437ToUtf8(ch);
        ++c;
      }
      // A '[' at the end means that the row's list has just been opened; after an earlier run the
      // last character is ']' and a comma is needed.
      if (out.back() != '[') out += ',';
      out += "[" + std::to_string(attr) + ",";
      AppendJsonString(out, text);
      out += "]";
    }
    out += "]]";
  }
  return out + "]}";
}

namespace {

class Server;

// What a browser's update stream needs from its connection, whatever the stream's type.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual void Update() = 0;
};

class Server {
 public:
  Server(const WebOptions& options, const std::string& token, NodeHub& hub, asio::io_context& io,
         bool tls)
      : options_(options), token_(token), hub_(hub), io_(io), tls_(tls) {
    // Update() must not add or remove clients while this loop walks the list. Session's only arms
    // a timer or sets a flag; its removal happens in the destructor.
    hub_.onChange = [this] {
      for (EventClient* c : clients_) c->Update();
    };
  }

  const WebOptions& options() const { return options_; }
  const std::string& token() const { return token_; }
  NodeHub& hub() { return hub_; }
  asio::io_context& io() { return io_; }
  bool tls() const { return tls_; }
  // Raised and lowered by Session's constructor and destructor, and compared with kMaxConnections
  // in Accept().
  size_t connections = 0;

  // The client joins the list before watching starts, so a change reported during SetWatching()
  // already reaches it.
  void AddClient(EventClient* c) {
    clients_.push_back(c);
    if (clients_.size() == 1) hub_.SetWatching(true);
  }
  // Call it only for a client that was added: with an empty list it would switch watching off
  // again. Session checks events_ for this.
  void RemoveClient(EventClient* c) {
    clients_.remove(c);
    if (clients_.empty()) hub_.SetWatching(false);
  }

 private:
  WebOptions options_;
  std::string token_;
  NodeHub& hub_;
  asio::io_context& io_;
  bool tls_;
  std::list<EventClient*> clients_;
};

// One connection, either a plain TCP stream or a TLS stream over one. It is owned by its pending
// operations: the handlers for reading, writing and the refusal delay hold a shared_ptr, and when
// the last of them is gone the Session is destroyed. The flush, write and keep-alive timers hold
// only weak pointers, so they never keep a finished connection alive.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, public EventClient {
 public:
  Session(Server& server, Stream stream, std::string peer)
      : server_(server),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        refusal_(server.io()),
        flushTimer_(server.io()),
        writeTimer_(server.io()),
        keepAlive_(server.io()) {
    ++server_.connections;
  }
  ~Session() override {
    --server_.connections;
    if (events_) server_.RemoveClient(this);
  }

  // Needs a shared_ptr to exist already, as shared_from_this() is used here; it can't be called
  // from the constructor.
  void Start() {
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    // Decided at compile time because a plain tcp_stream has no async_handshake(), so the other
    // branch would not compile for it. After a failed handshake the handler just drops the last
    // reference.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->Read();
                              });
    }
  }

  // Arms a flush and sends nothing itself. Changes() reads the hub's state when it is called, not
  // when Update() is, so several changes within one gap become one event.
  void Update() override {
    if (!events_ || flushPending_) return;
    if (writing_) {
      // Coalesced: the write's end sends whatever is new by then.
      flushPending_ = true;
      return;
    }
    flushPending_ = true;
    // Counted from the start of the last write: if that was 10 ms ago the flush waits 23 ms more,
    // and if it was over 33 ms ago the time has passed and the timer fires at once.
    auto due = lastFlush_ + kUpdateGap;
    flushTimer_.expires_at(due);
    flushTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Flush();
    });
  }

 private:
  void Read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
    // since it may already hold the beginning of the next request.
    parser_.emplace();
    // A header over 8 KiB or a body over 16 KiB ends the read with an error, and the connection
    // closes without an answer.
    parser_->header_limit(8 * 1024);
    parser_->body_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Handle(self->parser_->release());
                     });
  }

  // May run more than once; errors from a socket that is already shut are ignored. It doesn't
  // leave the client list: closing makes the pending operations finish with an error, their
  // handlers let go of the Session, and the destructor does the rest.
  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
    flushTimer_.cancel();
    writeTimer_.cancel();
    keepAlive_.cancel();
    refusal_.cancel();
  }

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // The token is checked before path and method, so without it every request gets the same 401,
  // whether the path exists or not.
  void Handle(Request req) {
    std::string query;
    std::string path = Target(req.target(), &query);
    std::string supplied = FormValue(query, "token");
    // A token in the query wins over the cookie: a wrong one there is refused even if the cookie
    // is right.
    bool viaQuery = !supplied.empty();
    if (!viaQuery) supplied = CookieValue(req[http::field::cookie], kCookie);
    if (supplied.empty() || !SameSecret(supplied, server_.token())) {
      Log("refused " + peer_ + ": " + std::string(req.method_string()) + " " + path +
          (supplied.empty() ? " without the token" : " with a wrong token"));
      // The delay slows guessing; the connection is closed after the answer.
      refusal_.expires_after(kRefusalDelay);
      // The request is copied into the handler because the answer is only built a second later. No
      // read is pending in the meantime, so this connection can't try another token during the
      // delay.
      refusal_.async_wait([self = this->shared_from_this(), req](beast::error_code ec) {
        if (ec) return;
        self->Send(self->Plain(req, http::status::unauthorized,
                               "Open the address that velkan web printed (it carries the "
                               "token), or see velkan web --url.\n"),
                   true);
      });
      return;
    }
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    // Only the page itself signs in this way. On other paths a token in the query is accepted for
    // that one request and no cookie is set.
    if (get && (path == "/" || path == "/index.html") && viaQuery) {
      // The token moves into a cookie and leaves the address bar (and the history).
      Log("sign-in from " + peer_);
      Response res = Plain(req, http::status::see_other, "");
      res.set(http::field::location, "/");
      // HttpOnly hides the cookie from scripts and SameSite=Strict keeps it off requests that
      // other sites start. It has no expiry, so it lasts for the browser session. Secure is added
      // only under TLS, as a browser would not return such a cookie over plain HTTP.
      std::string cookie =
          std::string(kCookie) + "=" + server_.token() + "; Path=/; HttpOnly; SameSite=Strict";
      if (server_.tls()) cookie += "; Secure";
      res.set(http::field::set_cookie, cookie);
      return Send(std::move(res), false);
    }
    // Has to come before the GET-only test below, which would turn every POST away.
    if (path == "/api/key") {
      if (req.method() != http::verb::post)
        return Send(Plain(req, http::status::method_not_allowed, "POST only\n"), false);
      return Key(req);
    }
    if (!get) return Send(Plain(req, http::status::method_not_allowed, "GET only\n"), false);
    if (path == "/events") return Events(req, FormValue(query, "node"));
    std::string name = path == "/" ? "/index.html" : path;
    if (const Asset* a = FindAsset(name)) {
      Response res = Plain(req, http::status::ok, std::string(a->body));
      res.set(http::field::content_type, a->type);
      // Cleared after Plain() has computed Content-Length, so a HEAD answer still gives the size
      // that a GET would return.
      if (req.method() == http::verb::head) res.body().clear();
      return Send(std::move(res), false);
    }
    Send(Plain(req, http::status::not_found, "not found\n"), false);
  }

  void Key(const Request& req) {
    // The cookie alone would let another site's form post here; Origin shows whose page sent it.
    std::string origin(req[http::field::origin]);
    std::string host(req[http::field::host]);
    if (!OriginMatches(origin, host, server_.tls())) {
      Log("refused a key from " + peer_ + ": Origin " + (origin.empty() ? "missing" : origin));
      return Send(Plain(req, http::status::forbidden, "keys only from this server's page\n"), true);
    }
    if (server_.options().readOnly)
      return Send(Plain(req, http::status::forbidden, "velkan web runs --read-only\n"), false);
    const std::string& body = req.body();
    std::string id = FormValue(body, "node");
    // The field may repeat and its order is kept: "node=1&key=Up&key=Enter" sends Up, then Enter.
    std::vector<std::string> keys = FormValues(body, "key");
    std::string text = FormValue(body, "text");
    // One such key refuses the whole request; the others in it aren't sent either.
    for (const std::string& k : keys)
      if (k == "M-j" || k == "M-J")
        return Send(Plain(req, http::status::forbidden,
                          "Alt+J (the DOS shell) is not offered in the browser: use velkan "
                          "attach\n"),
                    false);
    if (id.empty() || (keys.empty() && text.empty()))
      return Send(Plain(req, http::status::bad_request, "node and key or text expected\n"), false);
    std::string error = server_.hub().SendKeys(id, keys, text);
    std::string what;
    // Builds the text for the log: the keys Up and Enter with the text hi give: Up Enter text
    // "hi".
    for (const std::string& k : keys) what += (what.empty() ? "" : " ") + k;
    if (!text.empty()) what += (what.empty() ? "text \"" : " text \"") + text + "\"";
    if (!error.empty()) {
      Log("key " + what + " to node " + id + " from " + peer_ + " not sent: " + error);
      return Send(Plain(req, http::status::conflict, error + "\n"), false);
    }
    Log("key " + what + " to node " + id + " from " + peer_);
    Send(Plain(req, http::status::ok, "sent\n"), false);
  }

  // The base of every answer except the event stream. Callers may replace the content type
  // afterwards, but the body has to be passed in here, because prepare_payload() derives
  // Content-Length from it. The no-referrer policy keeps an address that carries the token out of
  // Referer headers.
  Response Plain(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "velkan-web");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  // The message lives in a shared_ptr held by the handler, because async_write() needs it until
  // the last byte is out. With close set the answer says so in its header, and the handler then
  // closes instead of reading the next request.
  void Send(Response res, bool close) {
    if (close) res.keep_alive(false);
    auto held = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(stream_, *held,
                      [self = this->shared_from_this(), held](beast::error_code ec, size_t) {
                        if (ec || !held->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  // The update stream: server-sent events, one connection per open page.
  void Events(const Request& req, std::string node) {
    // Tells Update() to act and the destructor to leave the client list, so it is set before
    // AddClient().
    events_ = true;
    openNode_ = std::move(node);
    // The 30-second limit set by Read() would otherwise cut the stream off; from here on
    // writeTimer_ watches for a stuck browser.
    beast::get_lowest_layer(stream_).expires_never();
    // Written by hand because the body has no known end: each event goes out as a chunk of its
    // own.
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Transfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    (void)req;
    server_.AddClient(this);
    // The first write carries the header, the browser's reconnect delay of 2000 ms and the present
    // state together. No other write can be under way yet, so writing_ needs no test.
    Write(std::move(head) + Chunk("retry: 2000\n\n" + Changes()));
    // Any byte or the end from the browser's side ends the stream at once.
    stream_.async_read_some(
        asio::buffer(readByte_, 1),
        [self = this->shared_from_this()](beast::error_code, size_t) { self->Close(); });
    KeepAlive();
  }

  // One HTTP chunk: the length in hexadecimal, then the data. ":\n\n" becomes "3\r\n:\n\n\r\n".
  // Empty data would give a chunk of length 0, which means the end of the body, so callers must
  // not pass any.
  static std::string Chunk(const std::string& data) {
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", data.size());
    return len + data + "\r\n";
  }

  // What the page has not seen yet, as events; empty when nothing changed.
  std::string Changes() {
    std::string out;
    std::string nodes = NodesJson(server_.hub().Nodes());
    // sentNodes_ starts empty and NodesJson() never returns an empty text, so the first call
    // always sends the list, even one without nodes.
    if (nodes != sentNodes_) {
      out += "event: nodes\ndata: " + nodes + "\n\n";
      sentNodes_ = std::move(nodes);
    }
    // Only the screen of the node that the page opened is sent; a page without one gets just the
    // node list.
    const NodeView* n = openNode_.empty() ? nullptr : server_.hub().Find(openNode_);
    if (n && n->haveScreen && (!sentScreen_ || !(*sentScreen_ == n->screen))) {
      out +=
          "event: screen\ndata: " + ScreenJson(n->screen, sentScreen_ ? &*sentScreen_ : nullptr) +
          "\n\n";
      // A copy, so that the next comparison is against what the page was sent and not against the
      // hub's current screen. It is recorded before the write has finished, which is fine because
      // a failed write closes the connection.
      sentScreen_ = n->screen;
    }
    return out;
  }

  void Flush() {
    flushPending_ = false;
    if (writing_) return;
    std::string changes = Changes();
    // Nothing new means no write: an empty chunk would end the stream.
    if (!changes.empty()) Write(Chunk(changes));
  }

  // Only one write may be under way on a stream, or their bytes could mix; callers test writing_
  // first. The bytes are held by the handler until they are all out.
  void Write(std::string bytes) {
    writing_ = true;
    lastFlush_ = Clock::now();
    auto held = std::make_shared<std::string>(std::move(bytes));
    writeTimer_.expires_after(kWriteTimeout);
    writeTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      Log("dropped " + self->peer_ + ": it took no update for " +
          std::to_string(kWriteTimeout.count()) + " seconds");
      self->Close();
    });
    asio::async_write(stream_, asio::buffer(*held),
                      [self = this->shared_from_this(), held](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        // Cancelling gives the timer's handler an error, so it returns without
                        // dropping the browser.
                        self->writeTimer_.cancel();
                        if (ec) return self->Close();
                        if (self->flushPending_) {
                          // Cleared first, because Update() returns at once while it is set.
                          self->flushPending_ = false;
                          self->Update();
                        }
                      });
  }

  // A line starting with a colon is a comment in an event stream, which the page's script never
  // sees. It is left out while a write is running, since bytes are on their way then; the timer is
  // set again either way.
  void KeepAlive() {
    keepAlive_.expires_after(kKeepAlive);
    keepAlive_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      if (!self->writing_) self->Write(Chunk(":\n\n"));
      self->KeepAlive();
    });
  }

  Server& server_;
  Stream stream_;
  // Address and port, or "?" if the socket could not tell; used only in log lines.
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer refusal_;
  asio::steady_timer flushTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer keepAlive_;
  bool events_ = false;
  std::string openNode_;
  // What this page was last sent, which Changes() compares with the hub's state. Each Session has
  // its own, so pages that connected at different times get different updates.
  std::string sentNodes_;
  std::optional<NodeScreen> sentScreen_;
  bool writing_ = false;
  bool flushPending_ = false;
  Clock::time_point lastFlush_{};
  // Only a place for the stream's pending read to put its byte; the content is never looked at.
  char readByte_[1];
};

// Takes one connection and then calls itself for the next. A null tlsContext means plain HTTP.
void Accept(Server& server, tcp::acceptor& acceptor, ssl::context* tlsContext) {
  acceptor.async_accept([&server, &acceptor, tlsContext](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      beast::error_code pec;
      // The other side may already be gone, so the error form is used; the connection then goes on
      // with "?" as its name.
      tcp::endpoint remote = s.remote_endpoint(pec);
      std::string peer =
          pec ? "?" : remote.address().to_string() + ":" + std::to_string(remote.port());
      // Over the limit the socket is closed without an answer, and accepting goes on.
      if (server.connections >= kMaxConnections) {
        s.close(pec);
      } else if (tlsContext) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            server,
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(s)), *tlsContext),
            peer)
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(server, beast::tcp_stream(std::move(s)), peer)
            ->Start();
      }
    }
    Accept(server, acceptor, tlsContext);
  });
}

}  // namespace

// Everything that can fail is checked before the address is printed: options first, then the
// certificate and key, then the socket. Each failure writes its reason to standard error and
// returns 2.
int ServeWeb(const WebOptions& options, const std::string& token, const std::string& tokenPath,
             NodeHub& hub, asio::io_context& io) {
  asio::ip::address address;
  unsigned short port = 0;
  std::string error;
  if (!ParseListen(options.listen, address, port, error)) {
    std::cerr << "velkan web: " << error << "\n";
    return 2;
  }
  bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
  // tls is true if either file is given, so this catches one without the other rather than falling
  // back to plain HTTP.
  if (tls && (options.tlsCert.empty() || options.tlsKey.empty())) {
    std::cerr << "velkan web: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!address.is_loopback() && !tls) {
    std::cerr << "velkan web: " << options.listen
              << " is not a loopback address, and without TLS the token would cross the "
                 "network in clear: give --tls-cert FILE and --tls-key FILE, or listen on "
                 "127.0.0.1 and reach it through an SSH tunnel\n";
    return 2;
  }
  std::optional<ssl::context> tlsContext;
  if (tls) {
    tlsContext.emplace(ssl::context::tls_server);
    tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tlsContext->use_certificate_chain_file(options.tlsCert, ec);
    if (ec) {
      std::cerr << "velkan web: --tls-cert " << options.tlsCert << ": " << ec.message() << "\n";
      return 2;
    }
    tlsContext->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) {
      std::cerr << "velkan web: --tls-key " << options.tlsKey << ": " << ec.message() << "\n";
      return 2;
    }
  }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind at once while connections of the previous run still linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "velkan web: cannot listen on " << options.listen << ": " << ec.message() << "\n";
    return 2;
  }
  // Asked from the socket instead of taken from the options, so that with port 0 the printed
  // address has the real port.
  tcp::endpoint bound = acceptor.local_endpoint();
  // A URL needs an IPv6 address in brackets, as its colons would otherwise run into the port's.
  std::string hostText = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                 : bound.address().to_string();
  std::string url = std::string(tls ? "https" : "http") + "://" + hostText + ":" +
                    std::to_string(bound.port()) + "/";
  // The token goes to a terminal, never into a log or a journal.
  if (isatty(STDOUT_FILENO))
    std::cout << "velkan web: " << url << "?token=" << token << std::endl;
  else
    std::cout << "velkan web: " << url << " (the token is in " << tokenPath
              << "; velkan web --url prints the address with it)" << std::endl;

  // Takes over hub.onChange, so it has to exist before the first connection is accepted.
  Server server(options, token, hub, io, tls);
  Accept(server, acceptor, tlsContext ? &*tlsContext : nullptr);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the loop makes io.run() return at once; open connections are not waited for.
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  io.run();
  return 0;
}

}  // namespace velkan::web
