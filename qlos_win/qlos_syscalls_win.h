// The Windows system-call table: every kernel32 and rpcrt4 call of the
// platform layer, with the system's own signatures, so that tests can fail or
// shorten any of them (SetLastError then GetLastError carry the reason, as the
// system does). Only qlos_win's Windows sources and the tests include this
// header: it brings in <windows.h>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <rpc.h>
#include <winioctl.h>

#include "qlos_win/qlos_win.h"

struct QlOsSyscalls {
    HANDLE(WINAPI *CreateFileW)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file);
    BOOL(WINAPI *CloseHandle)(HANDLE handle);
    BOOL(WINAPI *ReadFile)(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped);
    BOOL(WINAPI *WriteFile)(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped);
    DWORD(WINAPI *SetFilePointer)(HANDLE handle, LONG low, PLONG high, DWORD method);
    BOOL(WINAPI *SetEndOfFile)(HANDLE handle);
    DWORD(WINAPI *GetFileSize)(HANDLE handle, LPDWORD high);
    BOOL(WINAPI *FlushFileBuffers)(HANDLE handle);
    DWORD(WINAPI *GetFileType)(HANDLE handle);
    BOOL(WINAPI *GetFileInformationByHandle)(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info);
    BOOL(WINAPI *GetFileInformationByHandleEx)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                               DWORD size);
    BOOL(WINAPI *DeviceIoControl)(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                  LPDWORD returned, LPOVERLAPPED overlapped);  // sparse ranges, disk length
    DWORD(WINAPI *GetFileAttributesW)(LPCWSTR name);
    BOOL(WINAPI *GetFileAttributesExW)(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
    BOOL(WINAPI *DeleteFileW)(LPCWSTR name);
    DWORD(WINAPI *GetFullPathNameW)(LPCWSTR name, DWORD capacity, LPWSTR buffer, LPWSTR *file_part);
    DWORD(WINAPI *GetLongPathNameW)(LPCWSTR name, LPWSTR buffer, DWORD capacity);
    HANDLE(WINAPI *FindFirstFileW)(LPCWSTR name, LPWIN32_FIND_DATAW data);
    BOOL(WINAPI *FindNextFileW)(HANDLE search, LPWIN32_FIND_DATAW data);  // folder listing (parent search)
    BOOL(WINAPI *FindClose)(HANDLE search);
    LPVOID(WINAPI *VirtualAlloc)(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
    BOOL(WINAPI *VirtualFree)(LPVOID address, SIZE_T size, DWORD type);
    DWORD(WINAPI *GetEnvironmentVariableW)(LPCWSTR name, LPWSTR buffer, DWORD capacity);
    void(WINAPI *GetSystemTimeAsFileTime)(LPFILETIME time);
    RPC_STATUS(RPC_ENTRY *UuidCreate)(UUID *uuid);
};
