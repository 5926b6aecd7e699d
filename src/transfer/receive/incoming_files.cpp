/*
 * Decides whether chunks and probes of an incoming file are taken, using a shared table from
 * message id to the file's manifest, source address and folder. Probes and announcements write
 * entries through register_incoming_file, which checks nothing itself, so check_probe_source has
 * to come first; chunks pass through admit_chunk, which both checks and registers. Entries are
 * immutable shared objects: a change swaps the whole entry under write access, and readers leave
 * with a copy.
 */
#include "transfer/receive/incoming_files.h"

#include "transfer/control/message_peer.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

tl::unexpected<Error> manifest_differs() {
  return fail(kManifestDiffersFromRegistration, ErrorKind::kForbidden);
}

// Checksum and chunk layout are not compared here, so a chunk admitted on these facts alone brings
// its own values for them into the new entry.
bool same_file_facts(const ChatMessage& known, const TransferManifest& manifest) {
  return known.file_id == manifest.file_id && known.file_size == manifest.file_size &&
         known.device_id == manifest.sender_device_id;
}

// The request's address is the registered one, or another at which the message's peer is known.
asio::awaitable<Status> check_source(const TransferTaskContext& context, const TransferManifest& manifest,
                                     const std::string& registered_address, const std::string& peer_ip) {
  // An empty registered address matches nobody, so such an entry falls through to the peer check.
  if (!registered_address.empty() && peer_ip == registered_address) co_return Status{};
  co_return co_await check_message_peer(context, manifest.message_id, peer_ip, manifest.sender_device_id);
}

std::shared_ptr<const IncomingFile> entry_of(TransferManifest manifest, bool fixed, std::string address,
                                             std::filesystem::path folder) {
  return std::make_shared<const IncomingFile>(
      IncomingFile{std::move(manifest), fixed, std::move(address), std::move(folder)});
}

}  // namespace

bool same_registered_file(const IncomingFile& registered, const TransferManifest& manifest) {
  const TransferManifest& held = registered.manifest;
  if (held.file_id != manifest.file_id || held.file_size != manifest.file_size ||
      held.sender_device_id != manifest.sender_device_id) {
    return false;
  }
  // An entry that is not fixed has no agreed checksum or chunk layout yet, so matching facts are
  // enough. Once fixed, a held checksum "AB12" accepts "ab12", but 4 held chunks refuse a manifest
  // with 5.
  if (!registered.manifest_fixed) return true;
  return equals_ignore_ascii_case(held.checksum, manifest.checksum) && held.chunk_size == manifest.chunk_size &&
         held.total_chunks == manifest.total_chunks;
}

asio::awaitable<std::optional<IncomingFile>> registered_incoming_file(TransferTaskContext context,
                                                                      std::string message_id) {
  // Read access ends when this coroutine returns its copy, which lets admit_chunk ask for write
  // access to the same table afterwards.
  auto access = co_await context.incoming_files->read();
  auto found = access->find(message_id);
  if (found == access->end()) co_return std::nullopt;
  co_return *found->second;
}

asio::awaitable<std::filesystem::path> incoming_folder(TransferTaskContext context, std::string message_id,
                                                       std::filesystem::path current) {
  std::optional<IncomingFile> registered = co_await registered_incoming_file(context, std::move(message_id));
  co_return registered ? registered->folder : current;
}

asio::awaitable<Status> check_probe_source(TransferTaskContext context, const TransferManifest& manifest,
                                           std::string peer_ip) {
  std::optional<IncomingFile> registered = co_await registered_incoming_file(context, manifest.message_id);
  if (!registered) co_return Status{};
  co_return co_await check_source(context, manifest, registered->source_address, peer_ip);
}

asio::awaitable<void> register_incoming_file(TransferTaskContext context, TransferManifest manifest, bool fixed,
                                             std::string peer_ip, std::filesystem::path folder) {
  auto access = co_await context.incoming_files->write();
  auto found = access->find(manifest.message_id);
  if (found == access->end()) {
    // The key needs its own string, because the manifest holding the id is moved away in the same
    // call that inserts it.
    std::string id = manifest.message_id;
    access->emplace(std::move(id), entry_of(std::move(manifest), fixed, std::move(peer_ip), std::move(folder)));
    co_return;
  }
  if (!fixed) co_return;
  // The folder comes from the old entry and the `folder` argument is ignored; it is copied before
  // the assignment lets go of that entry.
  found->second = entry_of(std::move(manifest), true, std::move(peer_ip), found->second->folder);
}

asio::awaitable<Result<std::filesystem::path>> admit_chunk(TransferTaskContext context, TransferManifest manifest,
                                                           std::string peer_ip, std::filesystem::path current,
                                                           std::optional<ChatMessage> known) {
  const std::string id = manifest.message_id;
  std::optional<IncomingFile> registered = co_await registered_incoming_file(context, id);
  if (registered) {
    if (!same_registered_file(*registered, manifest)) co_return manifest_differs();
    Status source = co_await check_source(context, manifest, registered->source_address, peer_ip);
    if (!source) co_return fail(source.error());
    // With a fixed manifest nothing is left to write, so later chunks of a file finish here
    // without taking write access.
    if (registered->manifest_fixed) co_return registered->folder;
  } else if (known) {
    if (!same_file_facts(*known, manifest)) co_return manifest_differs();
    Status source = co_await check_message_peer(context, id, peer_ip, manifest.sender_device_id);
    if (!source) co_return fail(source.error());
  }

  // The first chunk of an announced or unregistered file fixes its manifest; of two first chunks
  // at once, the one that takes the table first does, and the other must match it.
  auto access = co_await context.incoming_files->write();
  // Looked up afresh, since the entry may have been added, fixed or erased during the waits above.
  auto found = access->find(id);
  if (found == access->end()) {
    if (registered) co_return current;  // forgotten meanwhile: nothing to fix
    access->emplace(id, entry_of(manifest, true, peer_ip, current));
    co_return current;
  }
  const IncomingFile& now = *found->second;
  // Repeated under write access: if two first chunks claim 4 and 5 chunks and the first fixes 4,
  // the second is refused here.
  if (!same_registered_file(now, manifest)) co_return manifest_differs();
  if (!now.manifest_fixed) {
    // An address noted at registration stays, even when this chunk came from another address of
    // the peer.
    std::string address = now.source_address.empty() ? peer_ip : now.source_address;
    // This may free the entry `now` refers to, so the folder below is read through `found`.
    found->second = entry_of(std::move(manifest), true, std::move(address), now.folder);
  }
  co_return found->second->folder;
}

}  // namespace skiff
