// A client TLS filter fed by a "server" in one of two ways, chosen by the first byte's low bit:
//  - raw: the input's bytes are the server's side, in pieces whose sizes the input chooses, so the handshake
//    parser meets anything;
//  - session: a real TLS server in the process, with a certificate made at start-up that the client trusts,
//    completes the handshake, and the input then scripts what happens on the wire: application data either
//    way, close_notify, records damaged or cut short, bytes injected — so record decryption and the close
//    paths are reached, which random bytes alone can never do.
// Either way the filter never crashes or loops, never reports more bytes than it was given room for, a
// failure stays failed, and a peer that ended in order reads as the end for good.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vtl/tls_filter.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// Any failure seen by the owner must leave the filter failed.
struct Client {
    qmr::intrusive_ptr<vtl::NetworkFilter> filter;
    bool failed = false;
    bool ended = false;

    void Check(vtl::NetError error) {
        if (error != vtl::NET_OK) failed = true;
        if (failed && filter->GetState() != vtl::NetworkFilter::FILTER_FAILED) abort();
    }
    void Drain() {
        for (int i = 0; i < 64 && !failed; ++i) {
            char plain[4096];
            uint32_t got = sizeof plain;
            const vtl::NetError error = filter->Read(plain, &got);
            if (error == vtl::NET_OK && got > sizeof plain) abort();
            Check(error);
            if (ended && error == vtl::NET_OK && got != 0) abort();
            if (filter->AtEnd()) ended = true;
            if (error != vtl::NET_OK || got == 0) break;
        }
    }
    // Feeds bytes in pieces of the given size, as the network would.
    void Receive(const uint8_t* bytes, size_t size, size_t piece) {
        while (size > 0 && !failed) {
            const uint32_t room = filter->GetRecvSize();
            if (room == 0) break;
            size_t n = piece < size ? piece : size;
            if (n > room) n = room;
            std::memcpy(filter->GetRecvData(), bytes, n);
            bytes += n;
            size -= n;
            Check(filter->RecvComplete(static_cast<uint32_t>(n)));
            Drain();
        }
    }
};

void Raw(Input in) {
    const size_t piece = size_t(in.Byte()) * 37 + 1;
    vtl::TLSNetworkFilter::Params params;
    params.hostName = "localhost";
    Client client;
    if (vtl::TLSNetworkFilter::Create(&client.filter, std::move(params)) != vtl::NET_OK) return;
    while (in.size > 0 && !client.failed) {
        if (client.filter->GetSendSize() > 0) client.filter->SendComplete(client.filter->GetSendSize());
        const uint32_t room = client.filter->GetRecvSize();
        if (room == 0) break;
        const size_t n = piece < in.size ? piece : in.size;
        client.Receive(in.data, n, n);
        in.data += n;
        in.size -= n;
    }
}

// A self-signed certificate for "localhost", written once where the client's trust setting can name it.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string caFile;

    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                  std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        caFile = (std::filesystem::temp_directory_path() /
                  ("fuzz_tls_filter_ca_" + std::to_string(std::random_device{}()) + ".pem"))
                     .string();
        BIO* out = BIO_new_file(caFile.c_str(), "w");
        if (out == nullptr || !PEM_write_bio_X509(out, cert)) abort();
        BIO_free(out);
    }
    ~Identity() { std::filesystem::remove(caFile); }
};

const Identity& TheIdentity() {
    static const Identity identity;
    return identity;
}

// The server's side: an SSL object over two memory BIOs.
struct Server {
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in;   // what the client sent
    BIO* out;  // what the server sends

    Server() {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, TheIdentity().cert);
        SSL_CTX_use_PrivateKey(ctx, TheIdentity().key);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~Server() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Takes what the client sent and lets the server act on it.
    void Take(Client& client) {
        while (client.filter->GetSendSize() > 0) {
            const uint32_t n = client.filter->GetSendSize();
            BIO_write(in, client.filter->GetSendData(), static_cast<int>(n));
            client.filter->SendComplete(n);
        }
        if (!SSL_is_init_finished(ssl)) {
            SSL_do_handshake(ssl);
            return;
        }
        char plain[4096];
        while (SSL_read(ssl, plain, sizeof plain) > 0) {
        }
    }
    std::vector<uint8_t> Pending() {
        std::vector<uint8_t> bytes(static_cast<size_t>(BIO_ctrl_pending(out)));
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
};

void Session(Input in) {
    const size_t piece = size_t(in.Byte()) * 37 + 1;
    vtl::TLSNetworkFilter::Params params;
    params.hostName = "localhost";
    params.caFile = TheIdentity().caFile;
    Client client;
    if (vtl::TLSNetworkFilter::Create(&client.filter, std::move(params)) != vtl::NET_OK) return;
    Server server;
    for (int step = 0; step < 48 && !client.failed; ++step) {
        server.Take(client);
        std::vector<uint8_t> wire = server.Pending();
        // Until the handshake is done most steps pass the flight on unchanged, so that it completes.
        const uint8_t op = in.size > 0 ? in.Byte() : 0;
        switch (op % 8) {
            case 1: {  // application data from the server
                std::vector<uint8_t> plain(size_t(in.Byte()) * 64 + in.Byte());
                for (auto& b : plain) b = in.Byte();
                if (SSL_is_init_finished(server.ssl) && !plain.empty())
                    SSL_write(server.ssl, plain.data(), static_cast<int>(plain.size()));
                const std::vector<uint8_t> more = server.Pending();
                wire.insert(wire.end(), more.begin(), more.end());
                break;
            }
            case 2:  // the server ends its side in order
                if (SSL_is_init_finished(server.ssl)) SSL_shutdown(server.ssl);
                for (uint8_t b : server.Pending()) wire.push_back(b);
                break;
            case 3:  // one byte of the flight damaged
                if (!wire.empty()) wire[(size_t(in.Byte()) << 8 | in.Byte()) % wire.size()] ^= in.Byte() | 1;
                break;
            case 4:  // the flight cut short, as by a connection that breaks
                wire.resize(wire.size() / 2);
                break;
            case 5: {  // bytes injected where a record is due
                const size_t n = in.Byte();
                for (size_t i = 0; i < n; ++i) wire.push_back(in.Byte());
                break;
            }
            case 6: {  // the client writes; the server reads it at the next step
                std::vector<uint8_t> plain(size_t(in.Byte()) * 64 + 1, in.Byte());
                uint32_t n = static_cast<uint32_t>(plain.size());
                const vtl::NetError error = client.filter->Write(plain.data(), &n);
                if (error == vtl::NET_OK && n > plain.size()) abort();
                client.Check(error);
                break;
            }
            default:
                break;
        }
        client.Receive(wire.data(), wire.size(), piece);
        if (in.size == 0 && wire.empty() && SSL_is_init_finished(server.ssl)) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Input in{data + 1, size - 1};
    if (data[0] & 1)
        Session(in);
    else
        Raw(in);
    vtl::ReportTLSErrors();
    return 0;
}
