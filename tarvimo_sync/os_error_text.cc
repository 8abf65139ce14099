#include "tarvimo_sync/os_error_text.h"

#include <cerrno>

namespace tarvimo {
namespace {

struct Reason {
  int error;
  const char* text;
};

// The numbers a file of ours, or a photo, can meet in practice; the words
// say what the user can do something about, not the system's terms.
const Reason REASONS[] = {
    {ENOSPC, "磁盘空间不足"},
#ifdef EDQUOT
    {EDQUOT, "磁盘配额已用完"},
#endif
    {EROFS, "所在的磁盘是只读的"},
    {EACCES, "没有权限"},
    {EPERM, "没有权限"},
    {ENOENT, "文件或文件夹不存在"},
    {ENOTDIR, "路径中有一段不是文件夹"},
    {EISDIR, "这是一个文件夹，不是文件"},
    {EIO, "磁盘读写出错（磁盘可能已损坏或已被拔出）"},
#ifdef ENODEV
    {ENODEV, "磁盘已不可用（可能已被拔出）"},
#endif
#ifdef ENXIO
    {ENXIO, "磁盘已不可用（可能已被拔出）"},
#endif
    {ENAMETOOLONG, "路径太长"},
    {EMFILE, "同时打开的文件太多"},
    {ENFILE, "系统中同时打开的文件太多"},
#ifdef ELOOP
    {ELOOP, "符号链接太多（可能是循环链接）"},
#endif
    {EEXIST, "同名文件已存在"},
    {EBUSY, "文件正被占用"},
#ifdef ETXTBSY
    {ETXTBSY, "文件正被占用"},
#endif
    {ENOMEM, "内存不足"},
    {EINVAL, "文件名或操作无效"},
    {EXDEV, "不能跨磁盘移动"},
    {EAGAIN, "资源暂时不可用"},
#ifdef ESTALE
    {ESTALE, "网络文件已失效（可能已被卸载）"},
#endif
};

const char* reason_for(int error) {
  for (const Reason& reason : REASONS) {
    if (reason.error == error) return reason.text;
  }
  return "系统错误";
}

}  // namespace

std::string os_error_text(int error, std::string_view attempt) {
  std::string text = reason_for(error);
  text += "，";
  text += attempt;
  text += "（Errno " + std::to_string(error) + "）";
  return text;
}

}  // namespace tarvimo
