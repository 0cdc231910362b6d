#include "platform/TrzRevocation.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <vector>

namespace trz {
namespace {

bool isPastNextUpdate(X509_CRL* crl) {
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    return nextUpdate != nullptr && X509_cmp_current_time(nextUpdate) <= 0;
}

std::vector<std::string> distributionPointUris(X509* cert) {
    std::vector<std::string> uris;
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
    }
    CRL_DIST_POINTS_free(points);
    return uris;
}

X509CrlPtr decodeCrl(const std::string& body) {
    const auto* der = reinterpret_cast<const unsigned char*>(body.data());
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &der, static_cast<long>(body.size())));
    if (crl) return crl;
    BioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    return X509CrlPtr(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Only a list that the certificate's issuer signed is used and kept.
bool issuedBy(X509_CRL* crl, X509* cert, X509* issuer) {
    return X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) == 0 &&
           X509_CRL_verify(crl, X509_get0_pubkey(issuer)) == 1;
}

X509CrlPtr crlFor(X509* cert, X509* issuer, CrlCache& cache, std::size_t maxResponseBytes,
                  Clock::time_point deadline) {
    for (const std::string& uri : distributionPointUris(cert)) {
        HttpUrl url;
        if (!parseHttpUrl(uri, url)) continue;
        if (X509CrlPtr cached = cache.find(uri)) return cached;
        std::string body;
        std::string why;
        if (!httpGet(uri, deadline, maxResponseBytes, body, why)) continue;
        X509CrlPtr crl = decodeCrl(body);
        if (!crl || !issuedBy(crl.get(), cert, issuer) || isPastNextUpdate(crl.get())) continue;
        cache.keep(uri, crl.get());
        return crl;
    }
    return X509CrlPtr();
}

}  // namespace

void CrlCache::setCapacity(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
    while (entries_.size() > capacity_) entries_.pop_front();
}

X509CrlPtr CrlCache::find(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->first != url) continue;
        if (!isPastNextUpdate(entry->second.get())) return shareCrl(entry->second.get());
        entries_.erase(entry);
        break;
    }
    return X509CrlPtr();
}

void CrlCache::keep(const std::string& url, X509_CRL* crl) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ == 0) return;
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->first == url) {
            entries_.erase(entry);
            break;
        }
    }
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.emplace_back(url, shareCrl(crl));
}

bool hasDistributionPoints(X509* cert) { return X509_get_ext_by_NID(cert, NID_crl_distribution_points, -1) >= 0; }

int gatherCrls(STACK_OF(X509) * chain, CrlCache& cache, std::size_t maxResponseBytes, Clock::time_point deadline,
               STACK_OF(X509_CRL) * crls) {
    const int anchor = sk_X509_num(chain) - 1;
    for (int depth = 0; depth < anchor; ++depth) {
        X509* cert = sk_X509_value(chain, depth);
        if (!hasDistributionPoints(cert)) continue;
        X509CrlPtr crl = crlFor(cert, sk_X509_value(chain, depth + 1), cache, maxResponseBytes, deadline);
        if (!crl || !sk_X509_CRL_push(crls, crl.get())) return depth;
        crl.release();
    }
    return -1;
}

}  // namespace trz
