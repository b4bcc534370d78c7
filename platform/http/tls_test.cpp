// HTTPS against a local server whose certificate comes from a throw-away authority made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <thread>

#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::http {
namespace {

// Frees through OpenSSL's own function; EVP_PKEY is an incomplete type here, so the default delete
// of unique_ptr would not compile.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr);
    // X509_add_ext stores a copy, so the extension made above is still ours to free; -1 puts it
    // last.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// An authority when alt_names is empty, else a server certificate for those names.
Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* alt_names,
               long serial) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600 * 24);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // With no issuer the certificate signs itself. Its subject must be filled in by now, since it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (*alt_names == '\0') {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers everything set above, so it comes last; a later change would make it
    // invalid.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// Each test gets a fresh authority in SetUp. start issues a server certificate from it and serves
// /ok, and the test then decides through Options whether its client knows that authority.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_key.reset(EVP_EC_gen("P-256"));
        server_key.reset(EVP_EC_gen("P-256"));
        ca = make_cert("Test Authority", ca_key.get(), nullptr, nullptr, "", 1);
    }
    void start(const char* alt_names) {
        leaf = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), alt_names, 2);
        server = std::make_unique<httplib::SSLServer>(leaf.get(), server_key.get());
        ASSERT_TRUE(server->is_valid());
        server->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        // Bound before the thread starts, so that url() has the port as soon as start returns.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
    }
    void TearDown() override {
        if (!server) return;
        // stop ends the accept loop that join waits for. The thread uses the server through this,
        // so it must finish before the members are destroyed.
        server->stop();
        thread.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/ok"; }
    // Gives the body or the error text as one string, so a test compares success and refusal in
    // the same way.
    std::string outcome(const Options& options) {
        try {
            return Client(options).send(Request(Method::get, url())).body;
        } catch (const std::exception& e) {
            return error_chain(e);
        }
    }

    Key ca_key, server_key;
    Cert ca, leaf;
    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;
};

TEST_F(TlsTest, BuiltInAuthoritiesRefuseAnUnknownOne) {
    start("IP:127.0.0.1");
    EXPECT_EQ(outcome(Options{}), "the certificate of 127.0.0.1 is not trusted");
    Options with_test_ca;
    with_test_ca.extra_ca_pem = pem_of(ca.get());
    EXPECT_EQ(outcome(with_test_ca), "secure");
}

// The bundled list is the only trust of the shared client: the environment variables OpenSSL and
// libcurl read elsewhere must not add an authority to it.
TEST_F(TlsTest, BuiltInAuthoritiesIgnoreCertificateVariables) {
    start("IP:127.0.0.1");
    const std::string dir = ::testing::TempDir();
    const std::string file = dir + "/pb-tls-test-ca.pem";
    {
        std::ofstream out(file);
        out << pem_of(ca.get());
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    // Kept until the variables and the file are gone and compared only then, so that neither
    // reaches a later test.
    const std::string result = outcome(Options{});
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("SSL_CERT_DIR");
    std::remove(file.c_str());
    EXPECT_EQ(result, "the certificate of 127.0.0.1 is not trusted");
}

TEST_F(TlsTest, SystemStoreRefusesAnUnknownAuthority) {
    start("IP:127.0.0.1");
    Options system;
    system.certificates = Certificates::system;
    EXPECT_EQ(outcome(system), "the certificate of 127.0.0.1 is not trusted");
    system.extra_ca_pem = pem_of(ca.get());
    EXPECT_EQ(outcome(system), "secure");
}

TEST_F(TlsTest, HostNameMustMatchTheCertificate) {
    start("DNS:other.example");
    Options options;
    // The authority is trusted here and even the common name fits, so the refusal comes from the
    // alternative names.
    options.extra_ca_pem = pem_of(ca.get());
    EXPECT_EQ(outcome(options), "the certificate of 127.0.0.1 is not trusted");
}

}  // namespace
}  // namespace pellumbrax::http
