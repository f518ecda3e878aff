// OpenSSL, loaded on first use: a command that never uses TLS, a digest or a sealed secret does
// not pay for loading the library at start. Calls go through the table, never to the library's
// own symbols, so the programs do not link it; a direct call fails to link.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tamrel::platform {

// Every OpenSSL function the program calls.
#define TAMREL_OPENSSL_FUNCTIONS(X) \
  X(ERR_peek_last_error)            \
  X(ERR_clear_error)                \
  X(CRYPTO_get_ex_new_index)        \
  X(CRYPTO_memcmp)                  \
  X(OPENSSL_cleanse)                \
  X(OPENSSL_sk_num)                 \
  X(OPENSSL_sk_value)               \
  X(OPENSSL_sk_new_null)            \
  X(OPENSSL_sk_push)                \
  X(OPENSSL_sk_free)                \
  X(SSL_get_ex_data)                \
  X(SSL_set_ex_data)                \
  X(SSL_is_init_finished)           \
  X(SSL_CTX_new)                    \
  X(SSL_CTX_free)                   \
  X(TLS_server_method)              \
  X(SSL_CTX_ctrl)                   \
  X(SSL_CTX_use_certificate)        \
  X(SSL_CTX_use_PrivateKey)         \
  X(SSL_CTX_check_private_key)      \
  X(SSL_CTX_set_options)            \
  X(SSL_CTX_set_num_tickets)        \
  X(SSL_CTX_set_msg_callback)       \
  X(SSL_CTX_set_verify)             \
  X(SSL_CTX_get_cert_store)         \
  X(SSL_CTX_get0_param)             \
  X(SSL_CTX_get_verify_mode)        \
  X(SSL_new)                        \
  X(SSL_free)                       \
  X(SSL_set_bio)                    \
  X(SSL_set_accept_state)           \
  X(SSL_pending)                    \
  X(SSL_get_error)                  \
  X(SSL_do_handshake)               \
  X(SSL_read_ex)                    \
  X(SSL_write_ex)                   \
  X(SSL_shutdown)                   \
  X(SSL_get0_peer_certificate)      \
  X(SSL_get_peer_cert_chain)        \
  X(BIO_new)                        \
  X(BIO_s_mem)                      \
  X(BIO_ctrl)                       \
  X(BIO_write)                      \
  X(BIO_read)                       \
  X(BIO_ctrl_pending)               \
  X(BIO_free)                       \
  X(BIO_new_file)                   \
  X(BIO_new_mem_buf)                \
  X(EVP_PKEY_free)                  \
  X(EVP_sha1)                       \
  X(EVP_sha256)                     \
  X(EVP_MD_fetch)                   \
  X(EVP_Digest)                     \
  X(EVP_MD_CTX_new)                 \
  X(EVP_MD_CTX_free)                \
  X(EVP_DigestInit_ex)              \
  X(EVP_DigestUpdate)               \
  X(EVP_DigestFinal_ex)             \
  X(HMAC)                           \
  X(EVP_CIPHER_CTX_new)             \
  X(EVP_CIPHER_CTX_free)            \
  X(EVP_CIPHER_CTX_ctrl)            \
  X(EVP_aes_256_gcm)                \
  X(EVP_EncryptInit_ex)             \
  X(EVP_EncryptUpdate)              \
  X(EVP_EncryptFinal_ex)            \
  X(EVP_DecryptInit_ex)             \
  X(EVP_DecryptUpdate)              \
  X(EVP_DecryptFinal_ex)            \
  X(PEM_read_bio_X509)              \
  X(PEM_read_bio_X509_CRL)          \
  X(PEM_read_bio_PrivateKey)        \
  X(X509_free)                      \
  X(X509_up_ref)                    \
  X(X509_cmp)                       \
  X(X509_digest)                    \
  X(X509_cmp_current_time)          \
  X(X509_get0_notBefore)            \
  X(X509_get0_notAfter)             \
  X(X509_get_ext_d2i)               \
  X(X509_check_private_key)         \
  X(X509_CRL_free)                  \
  X(X509_STORE_new)                 \
  X(X509_STORE_free)                \
  X(X509_STORE_add_cert)            \
  X(X509_STORE_add_crl)             \
  X(X509_STORE_set_flags)           \
  X(X509_STORE_set_verify_cb)       \
  X(X509_STORE_set_default_paths)   \
  X(X509_STORE_CTX_new)             \
  X(X509_STORE_CTX_free)            \
  X(X509_STORE_CTX_init)            \
  X(X509_STORE_CTX_get_error)       \
  X(X509_STORE_CTX_set_error)       \
  X(X509_STORE_CTX_set_purpose)     \
  X(X509_verify_cert)               \
  X(X509_VERIFY_PARAM_set_flags)    \
  X(EXTENDED_KEY_USAGE_free)        \
  X(OBJ_obj2txt)

struct OpenSslFunctions {
#define TAMREL_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  TAMREL_OPENSSL_FUNCTIONS(TAMREL_OPENSSL_MEMBER)
#undef TAMREL_OPENSSL_MEMBER
};

// The loaded functions; the first call loads the library. Throws std::runtime_error when it
// cannot be loaded or lacks a function (a failed load is not retried).
const OpenSslFunctions& openssl();

}  // namespace tamrel::platform
