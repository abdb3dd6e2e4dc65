/*
 * Finds function names for return addresses by reading the executable's own ELF symbol table. The
 * loader's list gives the code ranges and the load bias, which turn each address into a link-time
 * address; the mapped file is then searched for the function that covers it. Any step that fails
 * leaves the frames concerned with an empty symbol, so callers still get one entry per address.
 */
#include "base/program_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quillmox::base {
namespace {

// Where the executable's code lies in this process.
struct ProgramImage {
  // Added to a link-time address, this gives the address in memory; symbol values in the file are
  // link-time addresses.
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;  // [start, end) in memory

  bool holds(std::uintptr_t address) const {
    for (const auto& [start, end] : code) {
      if (address >= start && address < end) return true;
    }
    return false;
  }
};

int read_first_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* image = static_cast<ProgramImage*>(data);
  image->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // Only loaded, executable segments can contain return addresses.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    image->code.emplace_back(start, start + segment.p_memsz);
  }
  return 1;  // the loader lists the executable first; the rest are libraries
}

// The file mapped read-only, whole; the pages read are the symbol table's and the names found.
class MappedFile {
 public:
  // A failure at any step leaves data_ null, which makes items return nullptr. The size must be
  // above zero because mmap refuses an empty range, and the mapping outlives the closed
  // descriptor.
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      void* data =
          ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<std::size_t>(info.st_size);
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }

  // `count` items of T at `offset`, or nullptr when they do not lie within the file.
  template <typename T>
  const T* items(std::uint64_t offset, std::uint64_t count) const {
    // Checking the offset first keeps the subtraction from wrapping, and dividing avoids an
    // overflowing product. With 100 bytes, offset 90 and 4-byte items, a count of 2 fits and 3
    // does not.
    if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

const ElfW(Shdr) * section_headers(const MappedFile& file) {
  const auto* header = file.items<ElfW(Ehdr)>(0, 1);
  // The word size and the section entry size must match this build's own structures, or indexing
  // the headers as an array would read wrong fields.
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header->e_shentsize != sizeof(ElfW(Shdr))) {
    return nullptr;
  }
  return file.items<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
}

}  // namespace

std::vector<ProgramFrame> name_program_frames(std::span<void* const> return_addresses) {
  std::vector<ProgramFrame> frames(return_addresses.size());
  ProgramImage image;
  ::dl_iterate_phdr(read_first_object, &image);
  // Each wanted address as the executable's own (link-time) address.
  std::vector<std::pair<std::size_t, std::uintptr_t>> wanted;
  for (std::size_t i = 0; i < return_addresses.size(); ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(return_addresses[i]) - 1;
    if (image.holds(address)) wanted.emplace_back(i, address - image.bias);
  }
  // With no address inside the executable, the file need not be opened at all.
  if (wanted.empty()) return frames;

  const MappedFile file("/proc/self/exe");
  const ElfW(Shdr)* sections = section_headers(file);
  if (sections == nullptr) return frames;
  // section_headers has already found this header within the file, so the pointer is not null
  // here.
  const std::size_t section_count = file.items<ElfW(Ehdr)>(0, 1)->e_shnum;
  for (std::size_t s = 0; s < section_count; ++s) {
    const ElfW(Shdr)& table = sections[s];
    // sh_link is the index of the string table that holds the symbols' names; it is checked
    // against the section count before it is used as an index.
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) ||
        table.sh_link >= section_count || sections[table.sh_link].sh_type != SHT_STRTAB) {
      continue;
    }
    const ElfW(Shdr)& names = sections[table.sh_link];
    const auto* symbols = file.items<ElfW(Sym)>(table.sh_offset, table.sh_size / sizeof(ElfW(Sym)));
    const auto* text = file.items<char>(names.sh_offset, names.sh_size);
    if (symbols == nullptr || text == nullptr) continue;
    for (std::size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
      const ElfW(Sym)& symbol = symbols[k];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_size == 0 || symbol.st_name >= names.sh_size) {
        continue;
      }
      for (const auto& [index, address] : wanted) {
        ProgramFrame& frame = frames[index];
        // The first matching symbol wins. Testing for an address below the function's start comes
        // first because the unsigned subtraction would wrap.
        if (!frame.symbol.empty() || address < symbol.st_value ||
            address - symbol.st_value >= symbol.st_size) {
          continue;
        }
        const char* name = text + symbol.st_name;
        // The length is capped at the end of the string table, and the name is copied because the
        // mapping ends when this function returns.
        frame.symbol.assign(name, ::strnlen(name, names.sh_size - symbol.st_name));
        // Adds back the byte taken off above. For a function at 0x1000 of size 0x20 and a return
        // address of 0x1020, the lookup uses 0x101f, which lies inside, and the offset is 0x20.
        frame.offset = address + 1 - symbol.st_value;
      }
    }
  }
  return frames;
}

}  // namespace quillmox::base
