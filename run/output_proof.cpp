// The proof that an existing output is another file than the input, so that cutting it to
// the conversion loses no byte of the input.
#include "run/output_proof.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "run/file_identity.h"
#include "run/messages.h"

namespace {

// The output opened again for reading through its open file, so that the bytes read are
// the file's written, whatever its name leads to by now.
int open_for_reading(int output)
{
    std::string path = "/proc/self/fd/" + std::to_string(output);
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Drops the pages of the file that the kernel keeps for this descriptor's inode, once any
// written through it have reached the file. Through a FUSE file system that folds case,
// each spelling of a file has an inode and pages of its own, and pages read before another
// spelling wrote would show the old bytes for as long as they stay.
void drop_cached_pages(int descriptor)
{
    (void)fdatasync(descriptor); // a read-only descriptor; a failure leaves the pages to drop
    (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED); // advice; nothing can fail
}

} // namespace

output_proof prepare_output_proof(int input, const file_snapshot& input_status,
                                  std::int64_t input_bytes, int output,
                                  const file_snapshot& output_status, bool output_created)
{
    output_proof proof;
    if (output_created || !is_regular(output_status) || !is_regular(input_status) ||
        (inode_numbers_trusted(input) && inode_numbers_trusted(output) &&
         !alike(input_status, output_status, likeness::same_file))) {
        proof.apart = true;
        return proof;
    }
    // The input is read from the file itself: where it may be the output under a name no
    // check can see, old pages of its own would have the pass write them, lowered, over
    // what another spelling wrote since.
    drop_cached_pages(input);
    // An old output no longer than the input needs no cut. One that is longer when the pass
    // ends all the same is not cut (uncut_reason), since nothing was compared.
    if (output_status.size_bytes <= input_bytes)
        return proof;
    proof.compared = true;
    proof.old_bytes.reset(open_for_reading(output));
    if (proof.old_bytes < 0) {
        proof.unreadable_errno = errno;
        return proof;
    }
    // So is the output, or the comparison could see two spellings' old pages differ where
    // the file does not.
    drop_cached_pages(proof.old_bytes);
    proof.comparing = true;
    return proof;
}

void compare_old_bytes(output_proof& proof, const unsigned char* input_bytes, std::size_t count,
                       std::int64_t position, unsigned char* scratch)
{
    if (!proof.comparing)
        return;
    std::size_t read_bytes = 0;
    for (;;) {
        transfer_outcome outcome = read_all_at(proof.old_bytes, scratch + read_bytes,
                                               count - read_bytes, position + read_bytes);
        read_bytes += outcome.bytes;
        if (outcome.error_number == 0)
            break;
        if (outcome.error_number != EINTR) {
            proof.unreadable_errno = outcome.error_number;
            proof.comparing = false;
            proof.old_bytes.reset(); // read only
            return;
        }
        // The signal is acted on between blocks; the rest of this one is read first.
    }
    bool differ = std::memcmp(scratch, input_bytes, read_bytes) != 0;
    if (differ)
        proof.apart = true;
    if (differ || read_bytes < count) {
        proof.comparing = false;
        proof.old_bytes.reset(); // read only
    }
}

std::string uncut_reason(const output_proof& proof)
{
    if (proof.apart)
        return "";
    if (proof.unreadable_errno != 0)
        return std::string(unreadable_for_proof_reason) + ": " +
               std::strerror(proof.unreadable_errno);
    return std::string(proof.compared ? input_prefix_reason : grew_unproven_reason);
}
