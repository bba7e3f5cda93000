#include "aws/TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <map>
#include <mutex>

#include "aws/WireLog.h"
#include "shared/ThreadSafety.h"

namespace awswire {
namespace {

// One store per CA file named in a configuration (in practice one), kept for the life of the
// process; each connection's SSL context takes a counted reference.
struct TrustStore {
    std::string caFile;  // "" for libcurl's defaults
    std::once_flag loaded;
    X509_STORE* store = nullptr;  // null when loading failed
    std::once_flag contextMade;
    SSL_CTX* context = nullptr;  // for the event-loop streams; null until asked for or when it failed
};

Mutex gStoresMutex;
// The map, not the stores in it, is what the lock guards.
std::map<std::string, TrustStore>& stores() REQUIRES(gStoresMutex) {
    static auto* all = new std::map<std::string, TrustStore>();  // never destroyed: connections may outlive main
    return *all;
}

bool curlUsesOpenSsl() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
    }();
    return openssl;
}

// The CA bundle and folder this libcurl was built to use.
void curlDefaultLocations(std::string& file, std::string& folder) {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return;
    char* path = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) file = path;
    path = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) folder = path;
    curl_easy_cleanup(probe);
}

X509_STORE* loadStore(const std::string& caFile) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    std::string file = caFile, folder;
    if (caFile.empty()) curlDefaultLocations(file, folder);
    // Either of libcurl's defaults is enough; a named file must load.
    bool loaded = false;
    if (!file.empty()) loaded = X509_STORE_load_file(store, file.c_str()) == 1;
    // A hashed folder is read certificate by certificate when a chain needs one.
    if (!folder.empty()) loaded = X509_STORE_load_path(store, folder.c_str()) == 1 || loaded;
    ERR_clear_error();  // a default that is absent leaves errors curl would otherwise report later
    if (!loaded) {
        wireLog(WireLogLevel::Error, "the certificates to trust could not be loaded from %s",
                file.empty() ? folder.c_str() : file.c_str());
        X509_STORE_free(store);
        return nullptr;
    }
    // As libcurl sets up a store of its own.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode installStore(CURL*, void* sslContext, void* user) {
    auto* trust = static_cast<TrustStore*>(user);
    std::call_once(trust->loaded, [trust] { trust->store = loadStore(trust->caFile); });
    if (trust->store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), trust->store);
    return CURLE_OK;
}

TrustStore* trustStoreFor(const std::string& caFile) {
    MutexLock lock(gStoresMutex);
    auto [entry, added] = stores().try_emplace(caFile);
    // Named once, before any connection can see the entry; read without the lock later.
    if (added) entry->second.caFile = caFile;
    return &entry->second;
}

}  // namespace

SSL_CTX* sharedClientTlsContext(const std::string& caFile) {
    TrustStore* trust = trustStoreFor(caFile);
    std::call_once(trust->loaded, [trust] { trust->store = loadStore(trust->caFile); });
    if (trust->store == nullptr) return nullptr;
    std::call_once(trust->contextMade, [trust] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr) return;
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set1_cert_store(context, trust->store);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        // Writes of the event loop go out as far as the socket takes them and are retried
        // from the same buffer, which may have grown meanwhile.
        SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                      SSL_MODE_RELEASE_BUFFERS);
        trust->context = context;
    });
    return trust->context;
}

void useSharedTrustStore(CURL* easy, const std::string& caFile) {
    if (!curlUsesOpenSsl()) {
        if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        return;
    }
    TrustStore* trust = trustStoreFor(caFile);
    // libcurl loads nothing itself; the context callback hands each connection the shared store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust);
}

}  // namespace awswire
