// Endpoint classifiers, regions and storage classes of S3Utils.
#include <boost/regex.hpp>

#include <array>

#include "common/generated/message_enums.h"
#include "common/str_util.h"
#include "s3/common/s3_constants.h"
#include "s3/common/s3_utils.h"

using kestrun::protocol::type::StoragePolicy;

namespace {

// Service hosts and domains of the stores the SDK tells apart.
const std::string kAmazonDomain = "amazonaws.com";
const std::string kAmazonGlobalHost = "s3.amazonaws.com";
const std::string kAmazonExternalHost = "s3-external-1.amazonaws.com";
const std::string kAmazonGovDezevHost = "s3-us-gov-west-1.amazonaws.com";
const std::array<std::string, 2> kAmazonFipsGovDezevHosts = {
    "s3-fips-us-gov-west-1.amazonaws.com", "s3-fips.dualstack.us-gov-west-1.amazonaws.com"};
// Matched by exact equality against each of the eight hosts; no pattern is involved.
const std::array<std::string, 8> kAmazonFipsEastWestHosts = {
    "s3-fips.us-east-1.amazonaws.com", "s3-fips.dualstack.us-east-1.amazonaws.com",
    "s3-fips.us-east-2.amazonaws.com", "s3-fips.dualstack.us-east-2.amazonaws.com",
    "s3-fips.us-west-1.amazonaws.com", "s3-fips.dualstack.us-west-1.amazonaws.com",
    "s3-fips.us-west-2.amazonaws.com", "s3-fips.dualstack.us-west-2.amazonaws.com"};
const std::string kQorDomain = "torrimoqor.com";
const std::string kCosDomain = "myqcloud.com";
const std::string kGoogleHost = "storage.googleapis.com";

// A null endpoint and an empty one are treated alike: the classifiers answer false and the region
// readers answer empty.
bool absent(const StringPtr& endpoint) { return !endpoint || endpoint->empty(); }

StringPtr empty() { return std::make_shared<std::string>(); }

// Group 1 of a whole-string match, or null without a match.
StringPtr matchGroup(const std::string& text, const std::string& pattern) {
    // The pattern is compiled on every call. regex_match must cover the whole text. A pattern with
    // no group still yields a non-null empty string on a match, so "matched" and "found text" are
    // kept apart.
    const boost::regex re(pattern);
    boost::smatch m;
    if (!boost::regex_match(text, m, re)) return nullptr;
    return std::make_shared<std::string>(m.size() > 1 ? m[1].str() : std::string());
}

bool matches(const std::string& text, const std::string& pattern) {
    return boost::regex_match(text, boost::regex(pattern));
}

}  // namespace

bool S3Utils::isGoogleEndpoint(const StringPtr& endpoint) {
    return !absent(endpoint) && *endpoint == kGoogleHost;
}

bool S3Utils::isAmazonFIPSGovDezevEndpoint(const StringPtr& endpoint) {
    if (absent(endpoint)) return false;
    for (const auto& h : kAmazonFipsGovDezevHosts) {
        if (*endpoint == h) return true;
    }
    return false;
}

// True for the plain gov host or for either of the two FIPS gov hosts.
bool S3Utils::isAmazonGovDezevEndpoint(const StringPtr& endpoint) {
    return !absent(endpoint) &&
           (*endpoint == kAmazonGovDezevHost || isAmazonFIPSGovDezevEndpoint(endpoint));
}

bool S3Utils::isAmazonFIPSUSEastWestEndpoint(const StringPtr& endpoint) {
    if (absent(endpoint)) return false;
    for (const auto& h : kAmazonFipsEastWestHosts) {
        if (*endpoint == h) return true;
    }
    return false;
}

// True for any of the ten FIPS hosts across both lists.
bool S3Utils::isAmazonFIPSEndpoint(const StringPtr& endpoint) {
    return isAmazonFIPSUSEastWestEndpoint(endpoint) || isAmazonFIPSGovDezevEndpoint(endpoint);
}

bool S3Utils::isTorrimoQorEndpoint(const StringPtr& endpoint) {
    return !absent(endpoint) && StrUtil::isEndWith(*endpoint, kQorDomain);
}

bool S3Utils::isTencentCosEndpoint(const StringPtr& endpoint) {
    return !absent(endpoint) && StrUtil::isEndWith(*endpoint, kCosDomain);
}

// The two global hosts are named directly because getS3RegionFromURL finds no region in them. Any
// other host counts as Amazon only when a region can be read from it.
bool S3Utils::isAmazonEndpoint(const StringPtr& endpoint) {
    if (absent(endpoint)) return false;
    return *endpoint == kAmazonExternalHost || *endpoint == kAmazonGlobalHost ||
           !getS3RegionFromURL(endpoint)->empty();
}

// Checks run in order, and the first pattern that matches wins. The dualstack pattern comes before
// the plain "s3." pattern; otherwise "s3.dualstack.eu-west-1.amazonaws.com" would yield
// "dualstack.eu-west-1" instead of "eu-west-1". Other examples: "s3-us-west-2.amazonaws.com" gives
// "us-west-2", and "s3.cn-north-1.amazonaws.com.cn" gives "cn-north-1".
StringPtr S3Utils::getS3RegionFromURL(const StringPtr& endpoint) {
    if (absent(endpoint) || *endpoint == kAmazonExternalHost) return empty();
    if (isAmazonGovDezevEndpoint(endpoint)) return std::make_shared<std::string>("us-gov-west-1");
    const std::string& e = *endpoint;
    // Whole-string matching means these catch only host names that begin with "elb"; such hosts
    // get no region.
    if (matches(e, "elb(.*?)." + kAmazonDomain + "$") ||
        matches(e, "elb(.*?)." + kAmazonDomain + ".cn$")) {
        return empty();
    }
    for (const std::string& pattern :
         {"^s3.dualstack.(.*?)." + kAmazonDomain + "$", "^s3-(.*?)." + kAmazonDomain + "$",
          "^s3.(cn.*?)." + kAmazonDomain + ".cn$", "^s3.(.*?)." + kAmazonDomain + "$"}) {
        if (StringPtr region = matchGroup(e, pattern)) return region;
    }
    return empty();
}

// The region is the text before the domain, with a trailing "-internal" removed. For example,
// "r1-internal." followed by the domain gives "r1". A host that does not match gives an empty
// region.
StringPtr S3Utils::getQorRegionFromURL(const StringPtr& endpoint) {
    if (absent(endpoint)) return empty();
    StringPtr region = matchGroup(*endpoint, "^(.*?)." + kQorDomain + "$");
    if (!region) return empty();
    static const std::string kInternal = "-internal";
    if (StrUtil::isEndWith(*region, kInternal)) region->resize(region->size() - kInternal.size());
    return region;
}

StringPtr S3Utils::getCosRegionFromURL(const StringPtr& endpoint) {
    if (absent(endpoint)) return empty();
    // The host must start with "cos". For example, "cos.ap-guangzhou.myqcloud.com" gives
    // "ap-guangzhou".
    StringPtr region = matchGroup(*endpoint, "cos.(.*?)." + kCosDomain + "$");
    return region ? region : empty();
}

// The first family that claims the host supplies the location. A host that no family claims gives
// an empty result.
StringPtr S3Utils::getLocationFromEndpoint(const StringPtr& endpoint) {
    if (isAmazonEndpoint(endpoint)) return getS3RegionFromURL(endpoint);
    if (isTorrimoQorEndpoint(endpoint)) return getQorRegionFromURL(endpoint);
    if (isTencentCosEndpoint(endpoint)) return getCosRegionFromURL(endpoint);
    return empty();
}

// Unrecognized names and a null name both fall back to HOT, while STANDARD maps to WARM.
StoragePolicy S3Utils::getStoragePolicy(const StringPtr& storageClass) {
    if (!storageClass) return StoragePolicy::HOT;
    if (*storageClass == *S3_STORAGE_CLASS_ARCHIVE) return StoragePolicy::AR;
    if (*storageClass == *S3_STORAGE_CLASS_IA) return StoragePolicy::IA;
    if (*storageClass == *S3_STORAGE_CLASS_STANDARD) return StoragePolicy::WARM;
    if (*storageClass == *S3_STORAGE_CLASS_COLD_ARCHIVE) return StoragePolicy::COLD_ARCHIVE;
    return StoragePolicy::HOT;
}

// Every other policy, HOT and WARM included, maps to STANDARD. A HOT value therefore comes back as
// STANDARD and then reads as WARM.
StringPtr S3Utils::fromStoragePolicy(StoragePolicy policy) {
    switch (policy) {
        case StoragePolicy::AR:
            return S3_STORAGE_CLASS_ARCHIVE;
        case StoragePolicy::IA:
            return S3_STORAGE_CLASS_IA;
        case StoragePolicy::COLD_ARCHIVE:
            return S3_STORAGE_CLASS_COLD_ARCHIVE;
        default:
            return S3_STORAGE_CLASS_STANDARD;
    }
}

namespace {

// The common rule of both directions; `from` and `to` are the COS translation.
StringPtr storageClassByEndpoint(const StringPtr& endpoint, const StringPtr& storageClass,
                                 const StringPtr& from, const StringPtr& to) {
    // A null class gives a new empty string, and an empty one is returned as is. Amazon and Google
    // hosts pass the class through. The QOR family always gets STANDARD. COS swaps only the one
    // name given in `from`. Any other endpoint gives an empty string. For example, convert on COS
    // turns ARCHIVE_COS into ARCHIVE, and revert turns it back.
    if (absent(storageClass)) return storageClass ? storageClass : empty();
    if (S3Utils::isAmazonEndpoint(endpoint)) return storageClass;
    if (S3Utils::isTorrimoQorEndpoint(endpoint)) return S3_STORAGE_CLASS_STANDARD;
    if (S3Utils::isTencentCosEndpoint(endpoint)) return *storageClass == *from ? to : storageClass;
    if (S3Utils::isGoogleEndpoint(endpoint)) return storageClass;
    return empty();
}

}  // namespace

StringPtr S3Utils::convertStorageClassByEndpoint(const StringPtr& endpoint,
                                                 const StringPtr& storageClass) {
    return storageClassByEndpoint(endpoint, storageClass, S3_STORAGE_CLASS_ARCHIVE_COS,
                                  S3_STORAGE_CLASS_ARCHIVE);
}

StringPtr S3Utils::revertStorageClassByEndpoint(const StringPtr& endpoint,
                                                const StringPtr& storageClass) {
    return storageClassByEndpoint(endpoint, storageClass, S3_STORAGE_CLASS_ARCHIVE,
                                  S3_STORAGE_CLASS_ARCHIVE_COS);
}
