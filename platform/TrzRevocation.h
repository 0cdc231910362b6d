#pragma once
// Certificate revocation lists from the HTTP distribution points named in
// certificates, with a bounded cache shared by the connections of one
// environment.
#include "platform/TrzHttpGet.h"
#include "platform/TrzOpenSsl.h"

#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace trz {

class CrlCache {
public:
    // 0 keeps nothing.
    void setCapacity(std::size_t capacity);
    // The list fetched from the URL, while it is not past its next update.
    X509CrlPtr find(const std::string& url);
    // Keeps the list, dropping the oldest one kept when the cache is full.
    void keep(const std::string& url, X509_CRL* crl);

private:
    std::mutex mutex_;
    std::size_t capacity_ = 0;
    std::deque<std::pair<std::string, X509CrlPtr>> entries_;
};

// True when the certificate names any distribution point.
bool hasDistributionPoints(X509* cert);

// Gets the CRL of every certificate of a chain that verified to a trust
// anchor, the anchor (the last one) left out, from the cache or its HTTP
// distribution points, and adds them to `crls`. A certificate without
// distribution points needs none. Returns -1 when every list was had, else
// the position in the chain of the first certificate whose list is not
// available (none of its points is HTTP, or none answered a CRL in time).
int gatherCrls(STACK_OF(X509) * chain, CrlCache& cache, std::size_t maxResponseBytes, Clock::time_point deadline,
               STACK_OF(X509_CRL) * crls);

}  // namespace trz
