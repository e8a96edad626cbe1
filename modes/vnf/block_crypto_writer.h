#pragma once

// BlockCryptoWriter: the writer of an encrypted block-mode file. It wraps another block-mode
// writer (the common writer) and hands it only ciphertext: AES-256-CTR (cipher suite 0, also when
// the policy names none) or SM4-CTR (suite 1) keyed with the file's data key, at the plaintext's
// offsets and length, so the blocklets, their checksums and their compression all see the stored
// bytes.
//
// Each write is encrypted into a buffer of the writer's own, at the file offset of the bytes the
// inner writer has taken so far: the caller's buffer keeps its plaintext, and a write the inner
// writer refused does not advance the keystream (the same bytes sent again are encrypted alike).
// Flush, close and clean-up pass through.
//
// `init` unwraps the data key through the library's key provider, then initialises the inner
// writer. It refuses (-1, code -1 and a message on the handle; the inner writer is not
// initialised) a context of no block-mode file or without request header, a file without crypto
// policy, a policy without a 16-byte IV, a cipher suite other than 0 and 1 ("Invalid cipher
// suite"), a missing key service and a data key that cannot be unwrapped ("Failed to get
// encrypted key").
//
// Threading: one caller thread at a time. Each write blocks until the inner writer completed its
// inner call.

#include <cstdint>
#include <memory>

#include "modes/vnf/block_abstract_writer.h"

class LibVnfMain;

class BlockCryptoWriter : public BlockAbstractWriter {
  public:
    BlockCryptoWriter(std::shared_ptr<LibVnfMain> vnfMain,
                      std::shared_ptr<BlockAbstractWriter> inner);
    ~BlockCryptoWriter() override;

    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle) override;
    void write(const std::shared_ptr<BlockletWriterWriteCall>& call) override;
    void flush(const std::shared_ptr<BlockletWriterFlushCall>& call) override;
    void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) override;
    void cleanUp() override;

    // File bytes encrypted and taken by the inner writer.
    int64_t position() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
