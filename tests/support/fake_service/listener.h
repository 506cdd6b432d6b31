// What every fake server of the tests starts with: a TLS server context from a fresh test PKI, and
// a listening socket on a host and port (0: any free one).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisko::fake {

struct ServerTls {
    std::string ca_pem;  // what a client must trust
    std::unique_ptr<boost::asio::ssl::context> context;
};

// Throws std::runtime_error when the certificates can't be made.
ServerTls make_server_tls(const std::vector<std::string>& names);

// An acceptor already listening; throws boost::system::system_error when it can't.
std::unique_ptr<boost::asio::ip::tcp::acceptor> listen_on(boost::asio::io_context& ioc,
                                                          const std::string& host,
                                                          std::uint16_t port);

}  // namespace brisko::fake
