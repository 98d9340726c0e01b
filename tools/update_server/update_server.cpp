#include "update_server.hpp"

#include <ctime>
#include <memory>

#include "update_request_check.hpp"

namespace {

constexpr std::size_t write_chunk_size = 64 * 1024;

std::string peer_name(const asio::ip::tcp::socket& socket)
{
    asio::error_code error;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return "unknown-peer";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// One client's connection, from its accept to its close.
class session : public std::enable_shared_from_this<session> {
public:
    session(asio::ip::tcp::socket socket, update_server& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server),
          peer_(peer_name(socket_)), started_(std::chrono::steady_clock::now())
    {
    }

    void start()
    {
        arm_idle_timer();
        read_request();
    }

private:
    // The client may connect long before it asks: its owner is still deciding.
    void read_request()
    {
        asio::async_read(socket_, asio::buffer(request_),
                         [self = shared_from_this()](asio::error_code error, std::size_t) {
                             if (error)
                                 return self->close(error == asio::error::eof
                                                        ? "refused: closed before a whole request"
                                                        : "refused: " + error.message());
                             self->answer_request();
                         });
    }

    void answer_request()
    {
        request_verdict verdict = judge_update_request(request_);
        if (!verdict.accepted)
            return finish("refused: " + verdict.refusal);
        image_ = server_.images().find(verdict.serial_number);
        if (!image_)
            return finish("serial " + verdict.serial_number + ": no image");
        outcome_ = "serial " + verdict.serial_number;
        write_image();
    }

    void write_image()
    {
        if (sent_ == image_->size())
            return finish(outcome_);
        arm_idle_timer();
        std::size_t length = std::min(write_chunk_size, image_->size() - sent_);
        asio::async_write(socket_, asio::buffer(image_->data() + sent_, length),
                          [self = shared_from_this()](asio::error_code error, std::size_t written) {
                              self->sent_ += written;
                              if (error)
                                  return self->close(self->outcome_ +
                                                     ": client gone mid-reply (" + error.message() +
                                                     ")");
                              self->write_image();
                          });
    }

    // Ends the reply and waits for the client's close, so that nothing it may
    // still send turns our close into a reset that cuts the reply short.
    void finish(const std::string& outcome)
    {
        outcome_ = outcome;
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        arm_idle_timer();
        drain();
    }

    void drain()
    {
        socket_.async_read_some(asio::buffer(drain_buffer_),
                                [self = shared_from_this()](asio::error_code error, std::size_t) {
                                    if (error)
                                        return self->close(self->outcome_);
                                    self->drain();
                                });
    }

    void arm_idle_timer()
    {
        timer_.expires_after(server_.idle_timeout());
        timer_.async_wait([self = shared_from_this()](asio::error_code error) {
            if (!error)
                self->close((self->outcome_.empty() ? "refused" : self->outcome_) +
                            ": idle time-out");
        });
    }

    void close(const std::string& outcome)
    {
        if (closed_)
            return;
        closed_ = true;
        timer_.cancel();
        asio::error_code ignored;
        socket_.close(ignored);
        server_.session_ended();
        server_.log_connection(peer_, outcome, sent_, std::chrono::steady_clock::now() - started_);
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    update_server& server_;
    std::string peer_;
    std::chrono::steady_clock::time_point started_;
    unsigned char request_[18] = {};
    char drain_buffer_[512];
    image_data image_;
    std::size_t sent_ = 0;
    std::string outcome_;
    bool closed_ = false;
};

}  // namespace

update_server::update_server(asio::io_context& io, const server_settings& settings)
    : io_(io), settings_(settings),
      acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(settings.bind_address),
                                            settings.port)),
      accept_retry_(io), images_(settings.images_directory)
{
    accept_next();
}

void update_server::accept_next()
{
    acceptor_.async_accept([this](asio::error_code error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, most likely: wait for some to be freed.
            fprintf(stderr, "accept failed: %s\n", error.message().c_str());
            accept_retry_.expires_after(std::chrono::milliseconds(100));
            accept_retry_.async_wait([this](asio::error_code e) {
                if (!e)
                    accept_next();
            });
            return;
        }
        if (active_connections_ >= settings_.max_connections) {
            refuse(std::move(socket));
        } else {
            ++active_connections_;
            std::make_shared<session>(std::move(socket), *this)->start();
        }
        accept_next();
    });
}

void update_server::refuse(asio::ip::tcp::socket socket)
{
    std::string peer = peer_name(socket);
    asio::error_code ignored;
    socket.close(ignored);
    log_connection(peer, "refused: too many connections", 0, std::chrono::seconds(0));
}

void update_server::stop()
{
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    io_.stop();
}

void update_server::log_connection(const std::string& peer, const std::string& outcome,
                                   std::size_t bytes_sent,
                                   std::chrono::steady_clock::duration duration)
{
    char now[32];
    std::time_t seconds = std::time(nullptr);
    std::tm utc;
    gmtime_r(&seconds, &utc);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc);
    double taken = std::chrono::duration<double>(duration).count();
    fprintf(stderr, "%s %s %s, sent %zu bytes in %.3f s\n", now, peer.c_str(), outcome.c_str(),
            bytes_sent, taken);
}
