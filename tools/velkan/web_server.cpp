/*
 * Serves the nodes to browsers over HTTP and WebSocket, with every handler on the one thread that
 * runs the event loop, so nothing is locked. ServeWeb checks the options, opens the port and runs
 * the loop; Accept gives each socket to a Session, which answers file and API requests and passes
 * its stream to a Socket on an upgrade. The Server they share holds the connection pools, the open
 * pages and the switch that keeps the hub watching. Changes come from the hub's callbacks through
 * the Server to the pages, and keys go back into the hub's queues.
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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "host/cp437.h"
#include "tools/velkan/monitor_client.h"
#include "tools/velkan/web_assets.h"
#include "tools/velkan/web_token.h"

namespace velkan::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A connection not signed in has this long for its whole request; one signed in longer.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Send also gives this long to the writing of a response, whether the connection is signed in or
// not.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A browser that has not taken one update in this time is dropped; the nodes never wait.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kUpdateGap = std::chrono::milliseconds(33);  // at most about 30 a second
constexpr auto kThumbGap = std::chrono::milliseconds(250);  // the board's small pictures
constexpr auto kRefusalDelay = std::chrono::seconds(1);
// An API call keeps the nodes watched this long; the first one waits this for their hellos.
constexpr auto kApiHold = std::chrono::seconds(10);
constexpr auto kApiFirstLook = std::chrono::milliseconds(300);
// Connections not signed in share a few slots; signed-in ones (pages, API calls) have
// their own.
constexpr size_t kMaxWaiting = 16;
// An upgrade needs no second slot, because Handover passes the Session's slot to the Socket.
constexpr size_t kMaxSignedIn = 64;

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
      // Six characters and the ending null take seven of the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Cuts a request target at its first question mark: "/api/nodes?x=1" gives "/api/nodes" and the
// query "x=1". Without one the whole target is the path and the query is empty; query may be null
// when the caller has no use for it.
std::string Target(std::string_view target, std::string* query) {
  size_t q = target.find('?');
  if (query) *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::string(target.substr(0, q));
}

bool ParseListen(const std::string& text, asio::ip::address& address, unsigned short& port,
                 std::string& error) {
  // The last colon parts address and port, so IPv6 works with or without brackets: "[::1]:8023"
  // gives "[::1]", stripped to "::1" below, and port 8023.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "--listen takes ADDRESS:PORT, not " + text;
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  // Only literal addresses are parsed and no name is looked up, which is why localhost is replaced
  // just before.
  address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "--listen: " + host + " is not an IP address";
    return false;
  }
  char* end = nullptr;
  long p = std::strtol(portText.c_str(), &end, 10);
  // *end catches trailing characters as in "80x", and the range test makes the cast below exact.
  // Port 0 is accepted: the system then picks a free one, which ServeWeb reads back from the
  // acceptor.
  if (portText.empty() || *end || p < 0 || p > 65535) {
    error = "--listen: " + portText + " is not a port number";
    return false;
  }
  port = static_cast<unsigned short>(p);
  return true;
}

}  // namespace

// The node list as a JSON array, for both /api/nodes and the pages. Socket::Changes compares the
// whole text with the one it sent last, so it must depend on the nodes alone: a running age in
// here would differ each second and cause an update each time. Times are therefore given as fixed
// Unix seconds.
std::string NodesJson(const std::vector<NodeView>& nodes) {
  std::string out = "[";
  for (const NodeView& n : nodes) {
    // Longer than the opening bracket means a node is already in, so a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, n.id);
    out += ",\"node\":" + std::to_string(n.node) + ",\"pid\":" + std::to_string(n.pid);
    // JSON names beside the members they come from; the loop below writes each as a string, even
    // minutesLeft and level, so an empty value stays distinct from a zero.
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
    out += std::string(",\"answering\":") + (n.answering ? "true" : "false");
    out += ",\"startedAt\":" + std::to_string(n.startedAt) +
           ",\"idleSince\":" + std::to_string(n.idleSince);
    out += std::string(",\"ended\":") + (n.ended ? "true" : "false");
    if (n.ended) {
      // A door that went away without a word has no ErrorLevel to show.
      if (n.endKnown) out += ",\"errorLevel\":" + std::to_string(n.errorLevel);
      out += ",\"endReason\":";
      AppendJsonString(out, n.endReason);
    }
    out += '}';
  }
  return out + "]";
}

// One screen as JSON: all lines when before is null or has another size, else just the lines that
// differ. The size and the cursor are always included, so a cursor that moved over unchanged text
// gives an empty "lines". The receiver must hold exactly the screen passed as before, or the lines
// left out will be wrong on its side.
std::string ScreenJson(const NodeScreen& now, const NodeScreen* before) {
  bool full = !before || before->rows != now.rows || before->cols != now.cols ||
              before->cells.size() != now.cells.size();
  std::string out = std::string("{\"full\":") + (full ? "true" : "false");
  out += ",\"rows\":" + std::to_string(now.rows) + ",\"cols\":" + std::to_string(now.cols);
  out += ",\"cursor\":[" + std::to_string(now.cursorRow) + "," + std::to_string(now.cursorCol) +
         "," + (now.cursorShown ? "1" : "0") + "],\"lines\":[";
  bool first = true;
  for (int r = 0; r < now.rows; ++r) {
    size_t from = static_cast<size_t>(r) * now.cols;
    // Stops at the first row the cells do not fully cover. In a 25 by 80 screen row 24 starts at
    // cell 1920 and ends at 2000, so 2000 cells are needed; a screen without cells gives no lines.
    if (from + now.cols > now.cells.size()) break;
    // Reading before at the same offsets stays in range because full is false only when both cell
    // counts are equal.
    if (!full && std::equal(now.cells.begin() + from, now.cells.begin() + from + now.cols,
                            before->cells.begin() + from))
      continue;
    if (!first) out += ',';
    first = false;
    out += "[" + std::to_string(r) + ",[";
    // Runs of one attribute: the page draws each as one element.
    int c = 0;
    while (c < now.cols) {
      // The high byte is the attribute and the low byte the character. Row 0 with the cells 0741
      // 0742 1F43 1F00 (hex) becomes [0,[[7,"AB"],[31,"C "]]]: two runs, the null character shown
      // as a space.
      uint8_t attr = now.cells[from + c] >> 8;
      std::string text;
      while (c < now.cols && (now.cells[from + c] >> 8) == attr) {
        uint8_t ch = now.cells[from + c] & 0xFF;
        text += ch == 0 ? std::string(" ") : host::Cp437ToUtf8(ch);
        ++c;
      }
      // The first run follows the bracket that opens the list; later ones follow a closing bracket
      // and need the comma.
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

// What every connection gives the server to close it; signedIn picks its pool.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
  bool signedIn = false;
  bool waiting = false;  // in the pool of those not signed in yet
};

// A browser's open page, told when something it shows changed.
class Page {
 public:
  virtual ~Page() = default;
  virtual void Update() = 0;
  virtual void Tell(const std::string& message) = 0;
};

// The state shared by all connections. It holds plain pointers and owns none of them: a connection
// enters through Admit or Handover and takes itself out through Leave in its destructor, so the
// Server has to outlive them all. Each one is in all_; waiting_ and signedIn_ cover the two pools,
// and the flags in Conn must stay in step with them.
class Server {
 public:
  Server(const WebOptions& options, const std::string& token, NodeHub& hub, asio::io_context& io,
         bool tls)
      : options_(options), token_(token), hub_(hub), io_(io), tls_(tls), apiHold_(io) {
    // The hub keeps these callbacks with a pointer to this server, so it must have nothing left to
    // report once the server is gone. CloseAll turns the watching off, and ServeWeb lets the loop
    // run dry before it returns.
    hub_.onChange = [this] {
      for (Page* p : pages_) p->Update();
    };
    hub_.onEvent = [this](const std::string& id, const std::string& what) {
      std::string m = "{\"t\":\"event\",\"id\":";
      AppendJsonString(m, id);
      m += ",\"what\":";
      AppendJsonString(m, what);
      // The caller is looked up when the event happens, and left out when the hub lists no node by
      // that id.
      if (const NodeView* n = hub_.Find(id)) {
        m += ",\"caller\":";
        AppendJsonString(m, n->caller);
      }
      m += "}";
      for (Page* p : pages_) p->Tell(m);
    };
  }

  const WebOptions& options() const { return options_; }
  const std::string& token() const { return token_; }
  NodeHub& hub() { return hub_; }
  asio::io_context& io() { return io_; }
  bool tls() const { return tls_; }
  bool stopping() const { return stopping_; }

  // A new connection, not signed in: when too many such wait, the oldest gives way, so
  // that idle connections cannot keep the sysop's page out.
  void Admit(Conn* c) {
    all_.push_back(c);
    // With 16 waiting, the 17th closes the one that came first. Close only shuts its socket; the
    // object stays in all_ until its last handler lets go and its destructor calls Leave.
    if (waiting_.size() >= kMaxWaiting) {
      Conn* oldest = waiting_.front();
      waiting_.pop_front();
      oldest->waiting = false;
      oldest->Close();
    }
    waiting_.push_back(c);
    c->waiting = true;
  }
  // The connection showed the token: it leaves the waiting pool for the signed-in one,
  // which has slots of its own. False when those are all taken.
  bool SignIn(Conn* c) {
    // A kept-alive connection comes here again with every API request and must not be counted
    // twice.
    if (c->signedIn) return true;
    // Refused before anything changes, so the connection is still in the waiting pool while the
    // caller answers it.
    if (signedIn_ >= kMaxSignedIn) return false;
    if (c->waiting) waiting_.remove(c);
    c->waiting = false;
    c->signedIn = true;
    ++signedIn_;
    return true;
  }
  // A connection taken over by another (the same socket, now a WebSocket).
  void Handover(Conn* from, Conn* to) {
    // The count in signedIn_ stays as it is: only the flag moves, so that the Leave of the Session
    // does not give back a slot the Socket still uses.
    all_.push_back(to);
    if (from->signedIn) {
      from->signedIn = false;
      to->signedIn = true;
    }
  }
  void Leave(Conn* c) {
    all_.remove(c);
    if (c->waiting) waiting_.remove(c);
    if (c->signedIn) --signedIn_;
  }

  void AddPage(Page* p) {
    // The page is listed before the watching starts, because the hub may scan at once and call
    // onChange from inside SetWatching.
    pages_.push_back(p);
    hub_.SetWatching(true);
  }
  void RemovePage(Page* p) {
    pages_.remove(p);
    // During an API hold the nodes stay watched even with no page left; the handler of apiHold_
    // then turns it off.
    if (pages_.empty() && !apiHeld_) hub_.SetWatching(false);
  }
  // An API call with no page open: the nodes are watched for a while, and the answer
  // waits a moment the first time, so that the doors can say hello.
  void HoldForApi(std::function<void()> then) {
    // Read before apiHeld_ is set: only a call that finds the nodes unwatched has to wait for the
    // hellos. With a page open or within a running hold the answer goes out at once.
    bool fresh = pages_.empty() && !apiHeld_;
    apiHeld_ = true;
    hub_.SetWatching(true);
    // Setting a new expiry cancels the wait of the call before, whose handler then gets an error
    // and returns. Calls at 0 and 6 seconds thus keep the watching on until 16.
    apiHold_.expires_after(kApiHold);
    apiHold_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      apiHeld_ = false;
      if (pages_.empty()) hub_.SetWatching(false);
    });
    if (!fresh) return then();
    // The handler keeps its own timer alive through the shared pointer; as a plain local it would
    // be destroyed on return, and the wait cancelled.
    auto wait = std::make_shared<asio::steady_timer>(io_, kApiFirstLook);
    wait->async_wait([wait, then](beast::error_code ec) {
      if (!ec) then();
    });
  }

  // Every connection closed while the server still stands: their handlers then end with
  // the event loop, not after the server is gone.
  void CloseAll() {
    // Set before the closing starts: Accept then takes no more sockets, a handshake that still
    // completes is closed in Opened, and Send keeps no connection alive.
    stopping_ = true;
    apiHold_.cancel();
    apiHeld_ = false;
    // Walks a copy, so the loop does not depend on all_ staying unchanged while connections close.
    std::list<Conn*> all = all_;
    for (Conn* c : all) c->Close();
    hub_.SetWatching(false);
  }

 private:
  WebOptions options_;
  std::string token_;
  NodeHub& hub_;
  asio::io_context& io_;
  bool tls_;
  bool stopping_ = false;
  std::list<Conn*> all_;
  std::list<Conn*> waiting_;  // oldest first
  size_t signedIn_ = 0;
  std::list<Page*> pages_;
  asio::steady_timer apiHold_;
  bool apiHeld_ = false;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The token a request carries: "Authorization: Bearer T", or for a WebSocket (whose
// browser side cannot set that header) the protocol "velkan-token.T".
std::string SuppliedToken(const Request& req) {
  // A header that is absent reads as an empty view. The views point into req, so the token is
  // returned as a copy; an empty result means none was supplied.
  std::string_view auth = req[http::field::authorization];
  if (auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
  std::string_view protocols = req[http::field::sec_websocket_protocol];
  constexpr std::string_view kPrefix = "velkan-token.";
  size_t at = protocols.find(kPrefix);
  if (at == std::string_view::npos) return "";
  // The protocols come as a list parted by commas, with the token anywhere in it: in
  // "velkan-token.abc, velkan" the comma is at 16 and the prefix is 13 long, which leaves the
  // three characters "abc".
  size_t end = protocols.find(',', at);
  std::string_view t = protocols.substr(at + kPrefix.size(), end == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : end - at - kPrefix.size());
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

// Keys by tmux name and typed text as the node's keyboard gets them. Alt+J is refused by
// what it is, not by how it was spelled (M-j, M-S-j, ESC j as text).
std::string KeysFor(const std::vector<std::string>& names, const std::string& text,
                    std::vector<host::BiosKey>& keys) {
  // Named keys go before the typed text, whatever their order in the form. On an error keys may
  // already hold the ones before the bad name, so callers must send nothing unless the result is
  // empty.
  for (const std::string& name : names) {
    std::string error;
    if (!velkan_tool::KeysOfName(name, keys, &error)) return error;
  }
  std::vector<host::BiosKey> typed = velkan_tool::KeysOfText(text);
  keys.insert(keys.end(), typed.begin(), typed.end());
  // A plain j has the same scan code, but its ascii is 0x6A, so the test on ascii lets it through.
  constexpr uint8_t kScanJ = 0x24;
  for (const host::BiosKey& k : keys)
    if ((k.ascii == 0 || k.ascii == 0xE0) && k.scan == kScanJ)
      return "Alt+J (the DOS shell) is not offered in the browser: use velkan attach";
  if (keys.empty()) return "no keys";
  return "";
}

// The keys as the log shows them: the names Up and Enter with the text dir give: Up Enter text
// "dir".
std::string KeysText(const std::vector<std::string>& names, const std::string& text) {
  std::string what;
  for (const std::string& k : names) what += (what.empty() ? "" : " ") + k;
  if (!text.empty()) what += (what.empty() ? "text \"" : " text \"") + text + "\"";
  return what;
}

long NowSeconds() {
  return static_cast<long>(std::time(nullptr));
}

// An open page's WebSocket: the nodes, the screens it shows and replies out; keys and what
// it looks at in, as form-encoded texts.
template <class Stream>
class Socket : public std::enable_shared_from_this<Socket<Stream>>, public Conn, public Page {
 public:
  // The stream comes from a Session that has checked the token and the Origin. The object is no
  // page yet: Opened adds it once the WebSocket handshake is done.
  Socket(Server& server, Stream stream, std::string peer)
      : server_(server),
        ws_(std::move(stream)),
        peer_(std::move(peer)),
        flushTimer_(server.io()),
        writeTimer_(server.io()) {}
  ~Socket() override {
    // A handshake that failed never added the page, hence the test. The last page to go may turn
    // the hub's watching off.
    if (paged_) server_.RemovePage(this);
    server_.Leave(this);
  }

  void Start(Request req) {
    // The WebSocket layer has its own timeouts, set next: 10 seconds for the handshake, 30 without
    // traffic, with pings that keep a quiet but living page open. The deadline the Session left on
    // the TCP stream would otherwise cut the page off.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(30), true});
    ws_.read_message_max(64 * 1024);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "velkan-web");
      // The answer names the protocol "velkan" and does not repeat the token. A browser rejects a
      // protocol it did not offer, so the page has to offer "velkan" beside its token entry.
      res.set(http::field::sec_websocket_protocol, "velkan");
    }));
    auto held = std::make_shared<Request>(std::move(req));
    ws_.async_accept(*held, [self = this->shared_from_this(), held](beast::error_code ec) {
      if (ec) return self->Close();
      self->Opened();
    });
  }

  // May be called from any handler, more than once. Closing makes the pending reads and writes end
  // with an error; their handlers hold the last references, and the object goes when they have
  // run.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    flushTimer_.cancel();
    writeTimer_.cancel();
  }

  void Update() override {
    // Only a mark: the message is built from the hub when it can be sent, so many changes during
    // one slow write end up in a single update.
    dirty_ = true;
    Pump();
  }
  void Tell(const std::string& message) override {
    // Hellos, events and replies are kept one by one and sent ahead of updates, without regard to
    // kUpdateGap.
    outbox_.push_back(message);
    Pump();
  }

 private:
  void Opened() {
    if (server_.stopping()) return Close();
    // Set before AddPage, which may start a scan that calls Update on this page at once; Pump
    // sends nothing while paged_ is false.
    paged_ = true;
    server_.AddPage(this);
    Tell(std::string("{\"t\":\"hello\",\"readOnly\":") +
         (server_.options().readOnly ? "true" : "false") + "}");
    Update();
    Read();
  }

  void Read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      std::string text = beast::buffers_to_string(self->in_.data());
      // Emptied before the next read, which would otherwise append its message to this one.
      self->in_.consume(self->in_.size());
      self->Received(text);
      self->Read();
    });
  }

  void Received(const std::string& form) {
    std::string what = FormValue(form, "do");
    if (what == "view") {
      // Takes effect at the next update. What was sent of other nodes stays in sent_, so on return
      // to the board only their changed lines are needed. An empty node means the board.
      open_ = FormValue(form, "node");
      return Update();
    }
    if (what != "key") return;
    std::string seq = FormValue(form, "seq");
    std::string id = FormValue(form, "node");
    std::vector<std::string> names = FormValues(form, "key");
    std::string text = FormValue(form, "text");
    // The hub may answer long after the page has gone, so the reply holds a weak pointer and is
    // then dropped. seq goes back unchanged for the page to match the reply with its request; an
    // empty error means the keys were handed over.
    auto reply = [weak = this->weak_from_this(), seq](const std::string& error) {
      auto self = weak.lock();
      if (!self) return;
      std::string m = "{\"t\":\"reply\",\"seq\":";
      AppendJsonString(m, seq);
      m += ",\"error\":";
      AppendJsonString(m, error);
      self->Tell(m + "}");
    };
    if (server_.options().readOnly) return reply("velkan web runs --read-only");
    std::vector<host::BiosKey> keys;
    // All keys are translated before any is queued, so one bad name refuses the whole batch and
    // the node gets no part of it.
    std::string error = KeysFor(names, text, keys);
    std::string desc = KeysText(names, text);
    if (!error.empty()) {
      Log("key " + desc + " to node " + id + " from " + peer_ + " refused: " + error);
      return reply(error);
    }
    server_.hub().SendKeys(id, std::move(keys),
                           [desc, id, peer = peer_, reply](const std::string& error) {
                             Log("key " + desc + " to node " + id + " from " + peer +
                                 (error.empty() ? "" : " not sent: " + error));
                             reply(error);
                           });
  }

  // What the page has not seen yet, as one message; empty when nothing changed. Small
  // pictures of every node follow at most kThumbGap apart; the open node as it changes.
  std::string Changes(Clock::time_point now, bool& later) {
    NodeHub& hub = server_.hub();
    std::string out;
    std::string nodes = NodesJson(hub.Nodes());
    // An empty list still reads "[]", which differs from the empty start value, so the first
    // update always has the nodes.
    if (nodes != sentNodes_) {
      out += ",\"nodes\":" + nodes;
      sentNodes_ = std::move(nodes);
    }
    if (hub.Problem() != sentProblem_ || first_) {
      out += ",\"problem\":";
      AppendJsonString(out, hub.Problem());
      sentProblem_ = hub.Problem();
    }
    first_ = false;
    // The board's pictures share one clock. If the last went out at 0 ms and a screen changes at
    // 100 ms, later is set and Pump tries again at 250 ms; node texts and problems do not wait for
    // it.
    bool thumbsDue = now >= lastThumbs_ + kThumbGap;
    std::string screens;
    for (const NodeView& n : hub.Nodes()) {
      if (!n.haveScreen) continue;
      bool open = n.id == open_;
      // With one node open the others are not sent at all, and no timer is set for them.
      if (!open && !open_.empty()) continue;
      auto sent = sent_.find(n.id);
      // The counter spares a comparison of all cells for a screen that did not change.
      if (sent != sent_.end() && sent->second.changes == n.screenChanges) continue;
      if (!open && !thumbsDue) {
        later = true;
        continue;
      }
      if (!screens.empty()) screens += ',';
      screens += "{\"id\":";
      AppendJsonString(screens, n.id);
      // The lines are compared with what this page was last sent, not with the hub's previous
      // screen, so changes skipped in between are still included.
      screens += ",\"screen\":" +
                 ScreenJson(n.screen, sent == sent_.end() ? nullptr : &sent->second.screen) + "}";
      sent_[n.id] = {n.screenChanges, n.screen};
    }
    if (!screens.empty()) {
      out += ",\"screens\":[" + screens + "]";
      if (open_.empty()) lastThumbs_ = now;
    }
    if (out.empty()) return "";
    return "{\"t\":\"update\",\"now\":" + std::to_string(NowSeconds()) + out + "}";
  }

  // The only place that writes. Every event that could allow a message calls it: a new message, a
  // change, the end of a write, the timer. It sends at most one message and returns; the rest
  // follows when that write is done.
  void Pump() {
    // A WebSocket stream allows one write at a time, and writing_ ensures that.
    if (writing_ || closed_ || !paged_) return;
    std::string message;
    if (!outbox_.empty()) {
      message = std::move(outbox_.front());
      outbox_.pop_front();
    } else if (dirty_) {
      Clock::time_point now = Clock::now();
      // A change 10 ms after the last update waits for the remaining 23 ms. dirty_ stays set, so
      // the timer's Pump finds the work.
      if (now < lastFlush_ + kUpdateGap) return Later(lastFlush_ + kUpdateGap);
      // Cleared before Changes reads the hub, and set again just below when pictures were held
      // back.
      dirty_ = false;
      bool later = false;
      message = Changes(now, later);
      if (later) {
        dirty_ = true;
        Later(lastThumbs_ + kThumbGap);
      }
      // Nothing new for this page, as when a node it does not show has changed. lastFlush_ stays,
      // so the next real change need not wait.
      if (message.empty()) return;
      lastFlush_ = now;
    } else {
      return;
    }
    writing_ = true;
    // The buffer handed to async_write does not own its bytes, so the handler keeps the text alive
    // until the write is over.
    auto held = std::make_shared<std::string>(std::move(message));
    // The limit is for each message, not for the whole queue. The weak pointer keeps this timer
    // from holding a closed page in memory.
    writeTimer_.expires_after(kWriteTimeout);
    writeTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      Log("dropped " + self->peer_ + ": it took no update for " +
          std::to_string(kWriteTimeout.count()) + " seconds");
      self->Close();
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(*held),
                    [self = this->shared_from_this(), held](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->writeTimer_.cancel();
                      if (ec) return self->Close();
                      self->Pump();
                    });
  }

  void Later(Clock::time_point when) {
    // One timer serves both gaps. While it is armed another request is dropped without loss:
    // dirty_ is still set, and Pump works out again what is due when it fires.
    if (timerArmed_) return;
    timerArmed_ = true;
    flushTimer_.expires_at(when);
    flushTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->timerArmed_ = false;
      if (!ec) self->Pump();
    });
  }

  // What the page holds of one node: the change counter for the quick test, the screen for the
  // comparison by lines.
  struct Sent {
    uint32_t changes = 0;
    NodeScreen screen;
  };

  Server& server_;
  websocket::stream<Stream> ws_;
  std::string peer_;
  beast::flat_buffer in_;
  asio::steady_timer flushTimer_;
  asio::steady_timer writeTimer_;
  bool closed_ = false;
  bool paged_ = false;
  bool writing_ = false;
  bool dirty_ = false;
  bool timerArmed_ = false;
  bool first_ = true;
  std::deque<std::string> outbox_;
  std::string open_;  // the node whose whole screen the page shows; empty: the board
  std::string sentNodes_;
  std::string sentProblem_;
  std::map<std::string, Sent> sent_;
  Clock::time_point lastFlush_{};
  Clock::time_point lastThumbs_{};
};

// One HTTP connection: the page's files, the API, and the way to a WebSocket.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, public Conn {
 public:
  // Admitting the connection may close the oldest waiting one, so a Session takes its place before
  // its first byte is read.
  Session(Server& server, Stream stream, std::string peer)
      : server_(server), stream_(std::move(stream)), peer_(std::move(peer)), refusal_(server.io()) {
    server_.Admit(this);
  }
  ~Session() override { server_.Leave(this); }

  void Start() {
    // Covers the TLS handshake, where there is one; Read then sets a new limit for the request.
    beast::get_lowest_layer(stream_).expires_after(kHeaderTimeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->Read();
                              });
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    refusal_.cancel();
    // After an upgrade stream_ has been moved from, and the Socket closes the connection.
    if (handedOver_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

 private:
  void Read() {
    if (closed_) return;
    // A parser takes one message only, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(16 * 1024);
    // Not signed in: the whole request within a short time.
    beast::get_lowest_layer(stream_).expires_after(signedIn ? kRequestTimeout : kHeaderTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Handle(self->parser_->release());
                     });
  }

  void Refuse(const Request& req, const std::string& path, bool supplied) {
    Log("refused " + peer_ + ": " + std::string(req.method_string()) + " " + path +
        (supplied ? " with a wrong token" : " without the token"));
    // The delay slows guessing; the connection is closed after the answer.
    refusal_.expires_after(kRefusalDelay);
    // No read or write is pending during the delay, so the handler's reference is what keeps the
    // Session alive. If Close cancels the timer, no answer is sent. Until then a connection not
    // signed in still takes up a waiting slot.
    refusal_.async_wait([self = this->shared_from_this(), req](beast::error_code ec) {
      if (ec) return;
      self->Send(self->Plain(req, http::status::unauthorized,
                             "Sign in on the page with the token velkan web printed (velkan web "
                             "--url prints it again).\n"),
                 true);
    });
  }

  void Handle(Request req) {
    // The path without its query, both for the comparisons below and for the log line in Refuse.
    std::string path = Target(req.target(), nullptr);
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    if (path == "/ws" || path.rfind("/api/", 0) == 0) {
      // Checked on every such request, even on a connection that has shown the token before:
      // signedIn decides only the pool and the time allowed.
      std::string supplied = SuppliedToken(req);
      if (supplied.empty() || !SameSecret(supplied, server_.token()))
        return Refuse(req, path, !supplied.empty());
      if (!server_.SignIn(this))
        return Send(
            Plain(req, http::status::service_unavailable, "too many pages open on velkan web\n"),
            true);
      if (path == "/ws") return Upgrade(std::move(req));
      if (path == "/api/nodes") {
        if (!get) return Send(Plain(req, http::status::method_not_allowed, "GET only\n"), false);
        // The answer may come after the first-look delay, so the list is read inside the callback
        // and not here. The callback also keeps the Session alive, as no read is pending until
        // Send is done.
        return server_.HoldForApi([self = this->shared_from_this(), req] {
          Response res = self->Plain(req, http::status::ok, NodesJson(self->server_.hub().Nodes()));
          res.set(http::field::content_type, "application/json");
          self->Send(std::move(res), false);
        });
      }
      if (path == "/api/key") {
        if (req.method() != http::verb::post)
          return Send(Plain(req, http::status::method_not_allowed, "POST only\n"), false);
        return Key(req);
      }
      return Send(Plain(req, http::status::not_found, "not found\n"), false);
    }
    if (!get) return Send(Plain(req, http::status::method_not_allowed, "GET only\n"), false);
    // The page's files hold nothing of the board: they are served to anyone.
    std::string name = path == "/" ? "/index.html" : path;
    if (const Asset* a = FindAsset(name)) {
      Response res = Plain(req, http::status::ok, std::string(a->body));
      res.set(http::field::content_type, a->type);
      // Plain has already set Content-Length from the full file, so a HEAD answer still tells its
      // size.
      if (req.method() == http::verb::head) res.body().clear();
      return Send(std::move(res), false);
    }
    Send(Plain(req, http::status::not_found, "not found\n"), false);
  }

  bool FromOurPage(const Request& req) {
    std::string origin(req[http::field::origin]);
    // Both callers come here after the token check, and a false result makes them answer with 403
    // and close the connection.
    if (OriginMatches(origin, req[http::field::host], server_.tls())) return true;
    Log("refused " + peer_ + ": " + std::string(req.target()) + " from Origin " +
        (origin.empty() ? "missing" : origin));
    return false;
  }

  void Upgrade(Request req) {
    // Another site's page may open a WebSocket here too: only ours is let in.
    if (!websocket::is_upgrade(req))
      return Send(Plain(req, http::status::bad_request, "a WebSocket only\n"), true);
    if (!FromOurPage(req))
      return Send(Plain(req, http::status::forbidden, "only from this server's page\n"), true);
    // Set before the stream is moved away, so that from here on Close leaves it alone. The Session
    // then has no handler pending and ends when this one returns.
    handedOver_ = true;
    auto s = std::make_shared<Socket<Stream>>(server_, std::move(stream_), peer_);
    server_.Handover(this, s.get());
    s->Start(std::move(req));
  }

  void Key(const Request& req) {
    if (!FromOurPage(req))
      return Send(Plain(req, http::status::forbidden, "keys only from this server's page\n"), true);
    if (server_.options().readOnly)
      return Send(Plain(req, http::status::forbidden, "velkan web runs --read-only\n"), false);
    const std::string& body = req.body();
    std::string id = FormValue(body, "node");
    std::vector<std::string> names = FormValues(body, "key");
    std::string text = FormValue(body, "text");
    if (id.empty() || (names.empty() && text.empty()))
      return Send(Plain(req, http::status::bad_request, "node and key or text expected\n"), false);
    std::vector<host::BiosKey> keys;
    std::string error = KeysFor(names, text, keys);
    std::string what = KeysText(names, text);
    if (!error.empty()) {
      Log("key " + what + " to node " + id + " from " + peer_ + " refused: " + error);
      return Send(Plain(req, http::status::forbidden, error + "\n"), false);
    }
    // The answer waits until the door has taken the keys or the hub gives up on them. The callback
    // holds a strong reference, unlike the one in Socket, since nothing else keeps the Session
    // alive meanwhile.
    server_.hub().SendKeys(
        id, std::move(keys),
        [self = this->shared_from_this(), req, what, id](const std::string& error) {
          if (self->closed_) return;
          Log("key " + what + " to node " + id + " from " + self->peer_ +
              (error.empty() ? "" : " not sent: " + error));
          if (!error.empty())
            return self->Send(self->Plain(req, http::status::conflict, error + "\n"), false);
          self->Send(self->Plain(req, http::status::ok, "sent\n"), false);
        });
  }

  // The base of every answer: callers replace the content type where it is not plain text. The
  // Content-Security-Policy lets the page load from this server only and shuts out inline scripts
  // and styles, so the page's code has to be in files FindAsset knows.
  Response Plain(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "velkan-web");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; frame-ancestors 'none'");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
  }

  void Send(Response res, bool close) {
    if (closed_) return;
    if (close || server_.stopping()) res.keep_alive(false);
    // async_write works on the message by reference, so the handler holds it until it is written.
    // The next request is read only after that, which keeps answers in the order of their
    // requests.
    auto held = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(stream_, *held,
                      [self = this->shared_from_this(), held](beast::error_code ec, size_t) {
                        if (ec || !held->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  Server& server_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer refusal_;
  bool closed_ = false;
  bool handedOver_ = false;  // the stream now belongs to a WebSocket
};

void Accept(Server& server, tcp::acceptor& acceptor, ssl::context* tlsContext) {
  acceptor.async_accept([&server, &acceptor, tlsContext](beast::error_code ec, tcp::socket s) {
    // Ends the chain of accepts at shutdown. After any other error the next accept is still
    // started, so one failed connection does not stop the server.
    if (ec == asio::error::operation_aborted || server.stopping()) return;
    if (!ec) {
      beast::error_code pec;
      // Fails when the browser has already gone; the log then shows a question mark for it.
      tcp::endpoint remote = s.remote_endpoint(pec);
      std::string peer =
          pec ? "?" : remote.address().to_string() + ":" + std::to_string(remote.port());
      if (tlsContext) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            server,
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(s)), *tlsContext),
            peer)
            ->Start();
      } else {
        // The pointer is not stored: the handler that Start leaves pending holds the Session from
        // here on.
        std::make_shared<Session<beast::tcp_stream>>(server, beast::tcp_stream(std::move(s)), peer)
            ->Start();
      }
    }
    Accept(server, acceptor, tlsContext);
  });
}

}  // namespace

// Gives 2 for options or files it cannot use and for an address it cannot listen on, each with a
// reason on stderr, and 0 after a stop by signal. All of that is checked before the address is
// printed or a connection accepted.
int ServeWeb(const WebOptions& options, const std::string& token, const std::string& tokenPath,
             NodeHub& hub, asio::io_context& io) {
  asio::ip::address address;
  unsigned short port = 0;
  std::string error;
  if (!ParseListen(options.listen, address, port, error)) {
    std::cerr << "velkan web: " << error << "\n";
    return 2;
  }
  // Either option alone counts as a wish for TLS, so that half a pair is an error and never falls
  // back to plain HTTP.
  bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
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
    // Takes whatever version both sides support; the options below rule out all before TLS 1.2.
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
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  // Each step runs only if those before it worked, so ec holds the first failure.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "velkan web: cannot listen on " << options.listen << ": " << ec.message() << "\n";
    return 2;
  }
  tcp::endpoint bound = acceptor.local_endpoint();
  std::string hostText = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                 : bound.address().to_string();
  std::string url = std::string(tls ? "https" : "http") + "://" + hostText + ":" +
                    std::to_string(bound.port()) + "/";
  // The token goes to a terminal, never into a log or a journal.
  // Never in an address: there it would stay in the browser's history.
  if (isatty(STDOUT_FILENO))
    std::cout << "velkan web: " << url << " (sign in with the token " << token << ")" << std::endl;
  else
    std::cout << "velkan web: " << url << " (the token to sign in with is in " << tokenPath
              << "; velkan web --url prints both)" << std::endl;

  // Declared after the acceptor and the TLS context, while its connections refer to all three;
  // io.run below returns before any of them is destroyed.
  Server server(options, token, hub, io, tls);
  Accept(server, acceptor, tlsContext ? &*tlsContext : nullptr);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    // Ends the pending accept. Together with CloseAll this leaves the loop without lasting work,
    // which is what lets io.run return.
    acceptor.close(ec);
    server.CloseAll();
  });
  // Runs until the last connection's handlers are done.
  io.run();
  return 0;
}

}  // namespace velkan::web
