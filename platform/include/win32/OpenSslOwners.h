#pragma once
// Owners of OpenSSL objects: a std::unique_ptr that frees its object with the
// object's own free function. Shared by the runtime's signature code and the
// signing tool, each of which links OpenSSL itself; header only.
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Platform::OpenSsl {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)> using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// A certificate stack frees the certificates it holds as well.
inline void freeCertStack(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}

using BioPtr = Owned<BIO, BIO_free_all>;
using CertStackPtr = Owned<STACK_OF(X509), freeCertStack>;
using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using EkuPtr = Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using KdfPtr = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using MacPtr = Owned<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MdPtr = Owned<EVP_MD, EVP_MD_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkcs7Ptr = Owned<PKCS7, PKCS7_free>;
using SignerInfoPtr = Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using TimeStampInfoPtr = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using TimeStampVerifyPtr = Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using X509Ptr = Owned<X509, X509_free>;

} // namespace Platform::OpenSsl
