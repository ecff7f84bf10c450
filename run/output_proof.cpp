// The proof that an existing output is another file than the input, so that cutting it to
// the conversion loses no byte of the input.
#include "run/output_proof.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "run/ending.h"
#include "run/file_identity.h"
#include "run/file_names.h"
#include "run/messages.h"

namespace {

// The output opened again for reading through its open file, so that the bytes read are
// the file's written, whatever its name leads to by now.
owned_descriptor open_for_reading(int output)
{
    std::string path = "/proc/self/fd/" + std::to_string(output);
    return owned_descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Drops the pages of the file that the kernel keeps for this descriptor's inode, once any
// written through it have reached the file. Through a FUSE file system that folds case,
// each spelling of a file has an inode and pages of its own, and pages read before another
// spelling wrote would show the old bytes for as long as they stay.
void drop_cached_pages(int descriptor)
{
    (void)fdatasync(descriptor); // a read-only descriptor; a failure leaves the pages to drop
    (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED); // a failure leaves the pages
}

// The path that the open file resolves to, as /proc shows it; the name it was given where
// /proc cannot tell.
std::string opened_name(const named_file& file)
{
    std::string link = "/proc/self/fd/" + std::to_string(file.descriptor);
    char path[4096];
    ssize_t length = readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path)
        return file.name;
    return std::string(path, static_cast<std::size_t>(length));
}

void end_comparison(output_proof& proof)
{
    proof.comparing = false;
    proof.old_bytes.reset(); // read only
}

// Between the parts of a comparison's read that a signal interrupted, the signal is acted on.
bool act_between_reads(int, int error_number)
{
    if (error_number != EINTR)
        return false;
    act_on_signals();
    return true;
}

// Reads up to count bytes of descriptor at position for the comparison. Returns the count,
// fewer only at the file's end; a read that fails ends the comparison unproven, its reason
// kept.
std::size_t read_for_comparison(output_proof& proof, int descriptor, unsigned char* room,
                                std::size_t count, std::int64_t position)
{
    transfer_outcome outcome = read_all_at(descriptor, room, count, position, act_between_reads);
    if (outcome.error_number == 0)
        return outcome.bytes;
    proof.unreadable_errno = outcome.error_number;
    end_comparison(proof);
    return 0;
}

} // namespace

output_proof prepare_output_proof(const named_file& input, std::int64_t input_start,
                                  const named_file& output, bool output_created)
{
    output_proof proof;
    bool input_trusted = inode_numbers_trusted(input.descriptor);
    bool output_trusted = inode_numbers_trusted(output.descriptor);
    if (output_created || !is_regular(output.status) || !is_regular(input.status) ||
        (input_trusted && output_trusted &&
         !alike(input.status, output.status, likeness::same_file))) {
        proof.apart = true;
        return proof;
    }
    // The input is read from the file itself: where it may be the output under a name no
    // check can see, old pages its name kept would have the pass write them, lowered, over
    // what another name wrote since. A file system whose inode numbers are trusted keeps one
    // set of pages for a file, which need not be read again.
    if (!input_trusted)
        drop_cached_pages(input.descriptor);
    // Two file systems that both number files of their own making may be one a view of
    // the other (bindfs over a stick): the view's pages can hold what the stick no longer
    // does, so no comparison of bytes through the two tells them apart.
    if (!input_trusted && !output_trusted && input.status.device != output.status.device) {
        proof.on_two_views = true;
        return proof;
    }
    // Two names on FUSE that differ in case alone may be one file of a stick, seen through
    // a view above it: the stick's pages for the other spelling lie below, where none can
    // drop them, so bytes that differ prove nothing. The names are those the open files
    // resolve to, whatever link or standard stream reached them.
    if (on_fuse(input.descriptor) && on_fuse(output.descriptor) &&
        same_when_folded(split_path(opened_name(input)).last,
                         split_path(opened_name(output)).last)) {
        proof.named_alike = true;
        return proof;
    }
    // Sizes prove nothing here (a stale view, a file of /sys), so every old output that
    // has bytes is compared; one that is empty is not, and cannot be cut unless it has
    // grown by the pass's end (uncut_reason).
    if (output.status.size_bytes == 0)
        return proof;
    proof.compared = true;
    proof.old_bytes = open_for_reading(output.descriptor);
    if (proof.old_bytes < 0) {
        proof.unreadable_errno = errno;
        return proof;
    }
    // So is the old output, or the comparison could see two names' old pages differ where
    // the file does not.
    if (!output_trusted)
        drop_cached_pages(proof.old_bytes);
    // Standard input read from where it stands is compared where the output is written:
    // the same file has the same bytes at the same offset.
    if (input_start != 0)
        proof.input = input.descriptor;
    proof.comparing = true;
    return proof;
}

output_proof prepare_output_proof(const opened_files& files, const std::string& input_name,
                                  const std::string& output_name)
{
    if (files.output_standard)
        return {};
    return prepare_output_proof({files.input, input_name, files.input_status}, files.input_start,
                                {files.output, output_name, files.output_status},
                                files.output_created);
}

void compare_old_bytes(output_proof& proof, const unsigned char* input_bytes, std::size_t count,
                       std::int64_t position, unsigned char* scratch)
{
    if (!proof.comparing)
        return;
    std::size_t old_count = read_for_comparison(proof, proof.old_bytes, scratch, count, position);
    std::size_t input_count = count;
    if (proof.comparing && proof.input >= 0) {
        input_bytes = scratch + count;
        input_count = read_for_comparison(proof, proof.input, scratch + count, count, position);
    }
    if (!proof.comparing)
        return;
    // Past the end that either shows, nothing differs: a view of the file may show it
    // shorter than it is.
    std::size_t common = std::min(old_count, input_count);
    if (std::memcmp(scratch, input_bytes, common) != 0) {
        proof.apart = true;
        end_comparison(proof);
    } else if (common < count) {
        end_comparison(proof);
    }
}

std::string uncut_reason(const output_proof& proof)
{
    if (proof.apart)
        return "";
    if (proof.unreadable_errno != 0)
        return fill_form(reason_with_cause_form,
                         {unreadable_for_proof_reason, std::strerror(proof.unreadable_errno)});
    if (proof.named_alike)
        return std::string(fuse_name_alike_reason);
    if (proof.on_two_views)
        return std::string(two_views_reason);
    return std::string(proof.compared ? input_prefix_reason : grew_unproven_reason);
}
