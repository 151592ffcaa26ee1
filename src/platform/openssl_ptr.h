// Owning pointers for OpenSSL objects: std::unique_ptr with the object's own free function,
// so every X509, EVP_PKEY, BIO, SSL_CTX or SSL is released on every path.
#pragma once

#include <memory>

namespace wendlock::platform {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// For example OpenSslPtr<X509, X509_free>.
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace wendlock::platform
