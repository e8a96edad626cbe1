#pragma once

// BlockCryptoReader: the reader of an encrypted block-mode file. It wraps another block-mode
// reader (the common reader), which delivers the stored bytes, and decrypts them in the caller's
// buffer. The stored bytes are the plaintext under AES-256-CTR (cipher suite 0, also when the
// policy names none) or SM4-CTR (suite 1) keyed with the file's data key, at the plaintext's
// offsets and length, so decryption depends on the file offset only.
//
// `init` unwraps the data key once through the library's key provider and then initialises the
// inner reader. It refuses (-1, code -1 and a message on the handle; the inner reader is not
// initialised) a read context without request header, a file without crypto policy, a policy
// without a 16-byte IV, a cipher suite other than 0 and 1 ("Invalid cipher suite"), a missing key
// service ("No crypto key service") and a data key that cannot be unwrapped ("Failed to get
// encrypted key").
//
// `read` keeps one decrypting stream positioned at the end of the last sequential read and
// re-positions it only on a seek; the inner reader writes into the caller's buffer and the bytes
// are decrypted in place. `randomRead` reads into a buffer of its own, decrypts it into the
// caller's with a stream of its own, and leaves the sequential state alone; a buffer that cannot
// be allocated fails the call. A failed inner read fails the caller's call with the inner code and
// message; nothing is decrypted then.
//
// Threading: one caller thread at a time, as for every block-mode reader. Each read blocks until
// the inner reader completed its inner call, on whichever thread that happens.

#include <cstdint>
#include <memory>

#include "modes/vnf/block_abstract_reader.h"

class LibVnfMain;

class BlockCryptoReader : public BlockAbstractReader {
  public:
    BlockCryptoReader(std::shared_ptr<LibVnfMain> vnfMain,
                      std::shared_ptr<BlockAbstractReader> inner);
    ~BlockCryptoReader() override;

    int init(std::shared_ptr<LibclientReadContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override;
    void read(std::shared_ptr<BlockletReaderReadCall> call) override;
    void close() override;

    // The file offset the sequential stream stands at.
    int64_t nextPosition() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
