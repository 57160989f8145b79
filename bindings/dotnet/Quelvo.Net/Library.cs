// Every export of libquelvo.so / quelvo.dll, bound at run time so that one
// assembly serves 32-bit Windows (stdcall, decorated names) and the 64-bit
// systems (plain names): a DllImport's entry point is fixed when it is compiled.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Quelvo.Interop
{
    // One delegate type per shape of signature; the field's name in Library is the export's name.
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int OpenLink(out int handle, [MarshalAs(UnmanagedType.LPStr)] string address);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int OpenCell(out int handle, int type, [MarshalAs(UnmanagedType.LPStr)] string address);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int WithHandle(int handle);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int WithValue(int handle, int value);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int WithTwoValues(int handle, int number, int value);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int ReadValue(int handle, int number, out int value);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int WithText(int handle, [MarshalAs(UnmanagedType.LPStr)] string text);

    // The caller's buffer receives a NUL-terminated '0'/'1' text (at least 161 bytes).
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int ReadText(int handle, [Out] byte[] text);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int WithBytes(int handle, [In] byte[] bytes, int length);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int ReadStatus(int handle, ref PlcStatus status);

    // Returns 1 or 0, not a PlcResult.
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int CompareStatus([In] ref PlcStatus a, [In] ref PlcStatus b);

    /// <summary>The loaded library: one field per export, named as in quelvo.h.</summary>
    public sealed class Library
    {
#pragma warning disable 0649  // every field is filled by Bind
        // FX programming-port family
        public readonly OpenLink mitsubishiPlc_open;
        public readonly WithHandle mitsubishiPlc_close;
        public readonly WithTwoValues mitsubishiPlc_setM;
        public readonly ReadText mitsubishiPlc_getM;
        public readonly WithTwoValues mitsubishiPlc_setD;
        public readonly ReadValue mitsubishiPlc_getD;
        public readonly WithText mitsubishiPlc_sendString;
        public readonly WithBytes mitsubishiPlc_sendBytes;
        // FX5U family
        public readonly OpenLink mitsubishiFX5UPlc_open;
        public readonly WithHandle mitsubishiFX5UPlc_close;
        public readonly WithTwoValues mitsubishiFX5UPlc_setM;
        public readonly ReadText mitsubishiFX5UPlc_getM;
        public readonly WithTwoValues mitsubishiFX5UPlc_setD;
        public readonly ReadValue mitsubishiFX5UPlc_getD;
        public readonly WithText mitsubishiFX5UPlc_sendString;
        public readonly WithBytes mitsubishiFX5UPlc_sendBytes;
        // Siemens family
        public readonly OpenLink siemensPlc_open;
        public readonly WithHandle siemensPlc_close;
        public readonly WithValue siemensPlc_setM;
        public readonly ReadText siemensPlc_getM;
        public readonly WithText siemensPlc_sendString;
        public readonly WithBytes siemensPlc_sendBytes;
        // The cell
        public readonly OpenCell quelvoPlc_open;
        public readonly WithHandle quelvoPlc_close;
        public readonly WithTwoValues quelvoPlc_setM;
        public readonly WithText quelvoPlc_sendCommand;
        public readonly ReadValue quelvoPlc_getData;
        public readonly WithTwoValues quelvoPlc_setData;
        public readonly ReadStatus quelvoPlc_getPlcStatus;
        public readonly CompareStatus quelvoPlc_comparePlcStatus;
        public readonly WithValue quelvoPlc_setTestMode;
        public readonly WithValue quelvoPlc_setTrafficMode;
        public readonly WithValue quelvoPlc_setBarcodeMode;
        public readonly WithValue quelvoPlc_setWeighMode;
        public readonly WithValue quelvoPlc_setNonClosedMode;
        public readonly WithHandle quelvoPlc_initialize;
        public readonly WithHandle quelvoPlc_openDoor;
        public readonly WithHandle quelvoPlc_closeDoor;
        public readonly WithHandle quelvoPlc_readTagsSuccess;
        public readonly WithHandle quelvoPlc_readTagsFailed;
        public readonly WithHandle quelvoPlc_scanBarcodeSuccess;
        public readonly WithHandle quelvoPlc_scanBarcodeFailed;
        public readonly WithHandle quelvoPlc_weighingCompleted;
        public readonly WithHandle quelvoPlc_a_forward;
        public readonly WithHandle quelvoPlc_a_stop;
        public readonly WithHandle quelvoPlc_a_backOff;
        public readonly WithHandle quelvoPlc_b_forward;
        public readonly WithHandle quelvoPlc_b_stop;
        public readonly WithHandle quelvoPlc_b_backOff;
        public readonly WithHandle quelvoPlc_b_rollback;
        public readonly WithHandle quelvoPlc_c_forward;
        public readonly WithHandle quelvoPlc_c_stop;
        public readonly WithHandle quelvoPlc_c_backOff;
#pragma warning restore 0649

        public const int StatusSize = 228;

        static readonly object loadLock = new object();
        static Library loaded;

        /// <summary>Where the library was loaded from.</summary>
        public readonly string Path;

        /// <summary>The library, loaded on first use: QUELVO_LIBRARY, else beside this assembly, else the system's rules.</summary>
        public static Library Default
        {
            get
            {
                lock (loadLock)
                {
                    if (loaded == null) loaded = Load();
                    return loaded;
                }
            }
        }

        public static bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        /// <summary>Only 32-bit Windows decorates: _name@bytes.</summary>
        public static bool UsesDecoratedNames
        {
            get { return IsWindows && IntPtr.Size == 4; }
        }

        public static string FileName
        {
            get { return IsWindows ? "quelvo.dll" : "libquelvo.so"; }
        }

        /// <summary>The exports as declared: every public delegate field of this class.</summary>
        public static FieldInfo[] Exports()
        {
            List<FieldInfo> exports = new List<FieldInfo>();
            foreach (FieldInfo field in typeof(Library).GetFields(BindingFlags.Public | BindingFlags.Instance))
            {
                if (typeof(Delegate).IsAssignableFrom(field.FieldType)) exports.Add(field);
            }
            return exports.ToArray();
        }

        /// <summary>Bytes of arguments a 32-bit stdcall export pops: 4 per pointer, values rounded up to 4.</summary>
        public static int ArgumentBytes(FieldInfo export)
        {
            int bytes = 0;
            foreach (ParameterInfo p in export.FieldType.GetMethod("Invoke").GetParameters())
            {
                Type type = p.ParameterType;
                int size = (type.IsByRef || !type.IsValueType) ? 4 : Marshal.SizeOf(type);
                bytes += (size + 3) / 4 * 4;
            }
            return bytes;
        }

        public static string EntryPoint(FieldInfo export, bool decorated)
        {
            return decorated ? "_" + export.Name + "@" + ArgumentBytes(export) : export.Name;
        }

        /// <summary>The NuGet runtime identifier of this process: win-x86, win-x64 or linux-x64.</summary>
        public static string RuntimeId
        {
            get { return IsWindows ? (IntPtr.Size == 8 ? "win-x64" : "win-x86") : "linux-x64"; }
        }

        /// <summary>The names the system's rules are asked for: on Linux the runtime's libquelvo.so.0 (all a
        /// runtime package installs), then the development link libquelvo.so.</summary>
        public static string[] SystemNames
        {
            get { return IsWindows ? new[] { "quelvo.dll" } : new[] { "libquelvo.so.0", "libquelvo.so" }; }
        }

        /// <summary>Where the library is looked for, in order: QUELVO_LIBRARY alone when set; else beside this
        /// assembly, in runtimes/RID/native below it (a build's output), in runtimes/RID/native of the NuGet
        /// package it came from (lib/net45/../../), and last by the system's rules. Every place is tried, so
        /// that a failure names each with the loader's reason.</summary>
        public static List<string> Candidates()
        {
            List<string> candidates = new List<string>();
            string explicitPath = Environment.GetEnvironmentVariable("QUELVO_LIBRARY");
            if (!string.IsNullOrEmpty(explicitPath))
            {
                // An explicit choice that fails must not quietly load another build.
                candidates.Add(explicitPath);
                return candidates;
            }
            string location = typeof(Library).Assembly.Location;
            if (!string.IsNullOrEmpty(location))
            {
                string here = System.IO.Path.GetDirectoryName(location);
                string native = System.IO.Path.Combine("runtimes", RuntimeId, "native", FileName);
                candidates.Add(System.IO.Path.Combine(here, FileName));
                candidates.Add(System.IO.Path.Combine(here, native));
                candidates.Add(System.IO.Path.GetFullPath(System.IO.Path.Combine(here, "..", "..", native)));
            }
            candidates.AddRange(SystemNames);
            return candidates;
        }

        static Library Load()
        {
            CheckStatusLayout();
            if (!IsWindows && IntPtr.Size == 4)
            {
                // The delegates are stdcall; a 32-bit Linux library would be cdecl.
                throw new PlatformNotSupportedException("quelvo: 32-bit Linux is not a target of the library");
            }
            List<string> errors = new List<string>();
            foreach (string candidate in Candidates())
            {
                string error;
                IntPtr module = NativeModule.Open(candidate, out error);
                if (module == IntPtr.Zero)
                {
                    errors.Add(candidate + ": " + error);
                    continue;
                }
                return new Library(candidate, module);
            }
            throw new DllNotFoundException("quelvo: cannot load the library (set QUELVO_LIBRARY to its path); tried " +
                                           string.Join("; ", errors));
        }

        Library(string path, IntPtr module)
        {
            Path = path;
            bool decorated = UsesDecoratedNames;
            foreach (FieldInfo export in Exports())
            {
                string name = EntryPoint(export, decorated);
                IntPtr function = NativeModule.Symbol(module, name);
                if (function == IntPtr.Zero)
                    throw new EntryPointNotFoundException("quelvo: " + path + " has no export " + name);
                export.SetValue(this, Marshal.GetDelegateForFunctionPointer(function, export.FieldType));
            }
        }

        /// <summary>The record must match the C layout exactly, or every status read corrupts memory.</summary>
        public static void CheckStatusLayout()
        {
            int size = Marshal.SizeOf(typeof(PlcStatus));
            if (size != StatusSize)
                throw new InvalidOperationException("quelvo: PlcStatus marshals to " + size + " bytes, not 228");
            for (int i = 0; i < 16; ++i)
            {
                int offset = Marshal.OffsetOf(typeof(PlcStatus), "status" + i).ToInt32();
                if (offset != 164 + 4 * i)
                    throw new InvalidOperationException("quelvo: PlcStatus.status" + i + " at " + offset);
            }
        }
    }

    // dlopen/dlsym on Linux, LoadLibrary/GetProcAddress on Windows.
    static class NativeModule
    {
        const int RTLD_NOW = 2;

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr DlOpen([MarshalAs(UnmanagedType.LPStr)] string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        static extern IntPtr DlSym(IntPtr module, [MarshalAs(UnmanagedType.LPStr)] string name);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        static extern IntPtr DlError();

        [DllImport("kernel32.dll", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibrary(string file);

        [DllImport("kernel32.dll", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi, ExactSpelling = true)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);

        // Opens the file, or returns zero and the loader's own reason.
        public static IntPtr Open(string file, out string error)
        {
            error = null;
            if (Library.IsWindows)
            {
                IntPtr module = LoadLibrary(file);
                if (module == IntPtr.Zero)
                {
                    int code = Marshal.GetLastWin32Error();
                    // Win32Exception's text is FormatMessage's for the code.
                    error = "Windows error " + code + ": " + new System.ComponentModel.Win32Exception(code).Message;
                }
                return module;
            }
            // Binding a P/Invoke runs the runtime's own dlopen/dlsym, which reset dlerror(): have dlerror
            // bound before the dlopen whose reason it must report.
            DlError();
            IntPtr handle = DlOpen(file, RTLD_NOW);
            if (handle == IntPtr.Zero)
            {
                IntPtr text = DlError();
                error = text == IntPtr.Zero ? "dlopen gave no reason" : Marshal.PtrToStringAnsi(text);
            }
            return handle;
        }

        public static IntPtr Symbol(IntPtr module, string name)
        {
            return Library.IsWindows ? GetProcAddress(module, name) : DlSym(module, name);
        }

    }
}
