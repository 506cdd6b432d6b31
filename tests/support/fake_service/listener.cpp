/*
 * Builds what each fake server starts with. The first part is a TLS server context that loads the
 * certificate chain and private key from a freshly made test PKI and returns that PKI's CA PEM for
 * clients to trust. The second is a TCP acceptor that is already bound and listening on the given
 * address.
 */
#include "listener.h"

#include <boost/asio/buffer.hpp>
#include <stdexcept>

#include "test_pki.h"

namespace brisko::fake {

namespace asio = boost::asio;

ServerTls make_server_tls(const std::vector<std::string>& names) {
    auto pki = make_test_pki(names);
    // When the PKI cannot be made, its error text becomes the message of the std::runtime_error
    // that the header promises.
    if (!pki) {
        throw std::runtime_error(pki.error());
    }
    ServerTls out;
    out.ca_pem = pki->ca_pem;
    out.context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    out.context->use_certificate_chain(asio::buffer(pki->cert_pem));
    out.context->use_private_key(asio::buffer(pki->key_pem), asio::ssl::context::pem);
    return out;
}

std::unique_ptr<asio::ip::tcp::acceptor> listen_on(asio::io_context& ioc, const std::string& host,
                                                   std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ioc);
    acceptor->open(endpoint.protocol());
    // reuse_address is set before bind, so a port that a previous run has just closed can be bound
    // again at once.
    acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
}

}  // namespace brisko::fake
