// A streamed answer: its head, then the pieces its producer writes, while a watch on the socket
// notices a client that has gone.

#include "http/server_impl.hpp"

#include "runtime/console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace dozez::http {

using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes a streamed answer's connection buffers from a client that keeps sending meanwhile.
constexpr std::size_t kStreamReadAhead = 64 * 1024;

template <class Fields>
void copy_fields(const Headers& from, Fields& to) {
  for (const auto& [name, value] : from)
    if (!server_owned(name)) to.insert(name, value);
}

}  // namespace

class Server::Impl::Connection::Writer final : public StreamWriter {
 public:
  Writer(Connection& c, bool chunked, std::optional<std::uint64_t> length)
      : conn_(c), chunked_(chunked), remaining_(length) {}

  asio::awaitable<bool> write(std::string_view data) override {
    if (gone_ || failed_) co_return false;
    if (data.empty()) co_return true;  // an empty chunk would end the answer
    if (remaining_ && data.size() > *remaining_) {
      failed_ = true;  // more than the announced length: the answer is broken
      co_return false;
    }
    error_code ec;
    try {
      std::size_t sent = 0;
      if (chunked_) {
        const auto chunk = bhttp::make_chunk(asio::buffer(data));
        if (!conn_.send_now(chunk, sent, ec)) co_await conn_.send_rest(chunk, sent, ec);
      } else {
        const auto piece = asio::buffer(data);
        if (!conn_.send_now(piece, sent, ec)) co_await conn_.send_rest(piece, sent, ec);
      }
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // cancelled before the write began
    }
    if (ec) {
      gone_ = true;
      co_return false;
    }
    if (remaining_) *remaining_ -= data.size();
    co_return true;
  }

  bool client_gone() const override { return gone_; }
  void cut() override { failed_ = true; }


  void mark_gone() { gone_ = true; }
  void mark_failed() { failed_ = true; }
  bool ok() const { return !gone_ && !failed_; }
  bool complete() const { return !remaining_ || *remaining_ == 0; }

 private:
  Connection& conn_;
  bool chunked_;
  std::optional<std::uint64_t> remaining_;
  bool gone_ = false;
  bool failed_ = false;
};

asio::awaitable<Server::Impl::Connection::Sent> Server::Impl::Connection::write_stream(Response& res,
                                                                                     const Exchange& ex) {
  bool keep_alive = ex.keep_alive;
  bhttp::response<bhttp::empty_body> r;
  r.version(ex.version);
  r.result(static_cast<unsigned>(res.status));
  copy_fields(res.headers, r);
  const bool chunked = !res.stream_length && ex.version >= 11;
  if (res.stream_length)
    r.content_length(*res.stream_length);
  else if (chunked)
    r.chunked(true);
  else
    keep_alive = false;  // an HTTP/1.0 client learns the end from the closed connection
  r.keep_alive(keep_alive);

  error_code ec;
  // Each piece goes out as soon as it is written (events must not wait for Nagle).
  socket.set_option(tcp::no_delay(true), ec);
  bhttp::response_serializer<bhttp::empty_body> sr{r};
  {
    WriteDeadline guard(*this);
    co_await bhttp::async_write_header(socket, sr, ec_token(ec));
  }
  if (ec) co_return Sent{};
  if (ex.head) co_return Sent{true, keep_alive};

  Writer writer{*this, chunked, res.stream_length};
  const auto first = co_await (produce(res.stream, writer, ex.name()) || watch_client(writer));
  if (first.index() == 1) writer.mark_gone();
  if (!writer.ok() || !writer.complete()) co_return Sent{};
  if (chunked) {
    WriteDeadline guard(*this);
    co_await asio::async_write(socket, bhttp::make_chunk_last(), ec_token(ec));
    if (ec) co_return Sent{};
  }
  co_return Sent{true, keep_alive};
}

asio::awaitable<void> Server::Impl::Connection::produce(const StreamFn& fn, Writer& writer, const std::string& name) {
  try {
    co_await fn(writer);
    co_return;
  } catch (const runtime::FatalError& e) {
    report_fatal(e, name);
  } catch (const boost::system::system_error& e) {
    // The producer cancelled because its client left or the server closed the connection
    // (a stop, a passed deadline): a normal end.
    if (e.code() == asio::error::operation_aborted && (writer.client_gone() || closed)) co_return;
    console::failure(name + " failed while streaming: " + e.what());
  } catch (const std::exception& e) {
    console::failure(name + " failed while streaming: " + e.what());
  } catch (...) {
    console::failure(name + " failed while streaming on an unknown error");
  }
  // After the header nothing can be answered any more; closing without the end marker tells the
  // client the answer is incomplete.
  writer.mark_failed();
}

// Runs beside a stream: a read that ends means the client has gone. Bytes that arrive meanwhile
// (a pipelined request) stay in the buffer for the next round.
asio::awaitable<void> Server::Impl::Connection::watch_client(Writer& writer) {
  for (;;) {
    if (buffer.size() >= kStreamReadAhead) {
      // The client is evidently alive; stop reading until the stream ends.
      co_await sleep(Clock::duration::max());
      co_return;
    }
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadPiece), ec_token(ec));
    if (ec) {
      // An aborted read means the stream ended first (or the server is stopping); the caller
      // tells the two apart by which side finished.
      if (ec != asio::error::operation_aborted) writer.mark_gone();
      co_return;
    }
    buffer.commit(n);
  }
}

}  // namespace dozez::http
