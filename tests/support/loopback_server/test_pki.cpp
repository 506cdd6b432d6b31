/*
 * Makes a throw-away PKI at run time with OpenSSL: two fresh P-256 keys, a self-signed CA
 * certificate, and a server certificate the CA signs for the given names, all returned as PEM
 * text. make_cert fills in the fields both certificates share, add_ext attaches one extension
 * written in OpenSSL's config syntax, and the to_pem overloads turn the finished objects into
 * strings. The CA must be complete and signed first, because the server certificate's authority
 * key identifier is taken from the CA's subject key identifier. Any failure gives an error message
 * instead of a partial result.
 */
#include "test_pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace brisko::fake {

namespace {

// Lets a unique_ptr free an OpenSSL object with that library's own free function, so the early
// returns below release whatever was already made.
template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Fn(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject set here are what let config values such as "hash" and "keyid" work
    // out key identifiers; the nodb call means no config database is used.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    CertPtr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16 random bytes a positive serial number when they are read
    // as a signed integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Version field 2 marks an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    // Valid from one hour before now until two days (172800 s) after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate names itself as issuer, which is what makes the CA
    // self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The memory BIO's bytes are copied into the string before the BIO is freed at the end of the
    // scope.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string& name) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton may write.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& names) {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!ca_key || !key) {
        return std::unexpected("couldn't make test keys");
    }
    CertPtr ca = make_cert(ca_key.get(), "Brisko Test CA", nullptr);
    if (!ca || !add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return std::unexpected("couldn't make the test CA");
    }
    std::string san;
    for (const auto& n : names) {
        // Appended piece by piece: -Wrestrict (g++ 12 rule, README).
        if (!san.empty()) san += ',';
        san += is_ip(n) ? "IP:" : "DNS:";
        san += n;
    }
    // The common name is the first name, or "server" when none is given; with no names, no
    // subject-alt-name extension is added.
    CertPtr cert = make_cert(key.get(), names.empty() ? "server" : names.front(), ca.get());
    if (!cert || !add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
        (!san.empty() && !add_ext(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
        X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
        return std::unexpected("couldn't make the test server certificate");
    }
    return TestPki{to_pem(ca.get()), to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace brisko::fake
