// The .NET binding against the library and plcsim: declarations, marshalling, errors.
//   mono Quelvo.Net.Tests.exe EXPORTS_DEF PLCSIM       (QUELVO_LIBRARY names the library)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Quelvo.Interop;

namespace Quelvo.Tests
{
    sealed class TestFailure : Exception
    {
        public TestFailure(string message) : base(message) {}
    }

    static class Assert
    {
        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new TestFailure(what + ": expected " + expected + ", got " + actual);
        }

        public static void True(bool condition, string what)
        {
            if (!condition) throw new TestFailure(what);
        }

        public static E Throws<E>(Action action, string what) where E : Exception
        {
            try
            {
                action();
            }
            catch (E e)
            {
                return e;
            }
            throw new TestFailure(what + ": no " + typeof(E).Name);
        }

        public static void Fails(Action action, PlcResult expected, string what)
        {
            PlcException e = Throws<PlcException>(action, what);
            Equal(expected, e.Result, what);
            Equal((int)expected, e.Code, what + " (code)");
        }

        public static void Eventually(Func<bool> probe, string what)
        {
            Stopwatch waited = Stopwatch.StartNew();
            while (!probe())
            {
                if (waited.ElapsedMilliseconds > 3000) throw new TestFailure("timed out waiting for " + what);
                Thread.Sleep(20);
            }
        }
    }

    static class Program
    {
        static readonly string[] Kinds = { "fx", "fx5u", "siemens" };
        static readonly int[] MitsubishiFlagPositions = { 44, 39, 40, 43, 50, 51, 52, 53, 54, 55, 56, 57, 60, 61, 62, 63 };
        static string defFile;

        static PlcType TypeOf(string kind)
        {
            switch (kind)
            {
                case "fx": return PlcType.PLC_TYPE_MITSUBISHI;
                case "siemens": return PlcType.PLC_TYPE_SIEMENS;
                default: return PlcType.PLC_TYPE_MITSUBISHI_FX5U;
            }
        }

        static int Main(string[] args)
        {
            if (args.Length == 1 && args[0] == "--library-path")
            {
                // For the lookup test: a fresh process, since the library is loaded once.
                try
                {
                    Console.Error.WriteLine("loaded: " + Library.Default.Path);
                    return 0;
                }
                catch (DllNotFoundException e)
                {
                    Console.Error.WriteLine(e.Message);
                    return 1;
                }
            }
            defFile = args[0];
            Plcsim.Program = args[1];
            var tests = new List<KeyValuePair<string, Action>>();
            tests.Add(Test("declarations match exports/quelvo.def", DeclarationsMatchTheDefFile));
            tests.Add(Test("status record is 228 bytes, laid out as the header says", StatusLayout));
            tests.Add(Test("library lookup order", LibraryLookupOrder));
            foreach (string kind in Kinds)
            {
                string k = kind;
                tests.Add(Test(k + ": a whole cell cycle moves the flags", () => WithSim(k, WholeCellCycle)));
                tests.Add(Test(k + ": registers", () => WithSim(k, Registers)));
                tests.Add(Test(k + ": errors carry the library's code", () => WithSim(k, Errors)));
                tests.Add(Test(k + ": a silent peer times out", () => SilentPeerTimesOut(k)));
                tests.Add(Test(k + ": a second open throws AlreadyOpenException", () => WithSim(k, AlreadyOpen)));
                tests.Add(Test(k + ": leaving a using block closes the cell", () => WithSim(k, UsingCloses)));
                tests.Add(Test(k + ": the family link", () => WithSim(k, FamilyLinkOperations)));
            }
            int failed = 0;
            foreach (var test in tests)
            {
                try
                {
                    test.Value();
                    Console.WriteLine("ok     " + test.Key);
                }
                catch (Exception e)
                {
                    ++failed;
                    Console.WriteLine("FAILED " + test.Key + ": " + e);
                }
            }
            Console.WriteLine((tests.Count - failed) + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }

        static KeyValuePair<string, Action> Test(string name, Action body)
        {
            return new KeyValuePair<string, Action>(name, body);
        }

        static void WithSim(string kind, Action<Plcsim> body)
        {
            using (Plcsim sim = new Plcsim(kind)) body(sim);
        }

        static void DeclarationsMatchTheDefFile()
        {
            var exported = new Dictionary<string, string>();
            foreach (Match m in Regex.Matches(File.ReadAllText(defFile), @"^\s+(_(\w+)@\d+)\s*=\s*(\w+)@\d+", RegexOptions.Multiline))
            {
                exported[m.Groups[1].Value] = m.Groups[2].Value;
                Assert.Equal(m.Groups[2].Value, m.Groups[3].Value, "def entry " + m.Value.Trim());
            }
            Assert.Equal(53, exported.Count, "exports in the def file");
            FieldInfo[] declared = Library.Exports();
            Assert.Equal(53, declared.Length, "declarations");
            var seen = new HashSet<string>();
            foreach (FieldInfo export in declared)
            {
                string decorated = Library.EntryPoint(export, true);
                Assert.True(exported.ContainsKey(decorated), export.Name + " resolves as " + decorated + ", not in the def file");
                Assert.Equal(exported[decorated], Library.EntryPoint(export, false), "plain name of " + export.Name);
                Assert.True(seen.Add(decorated), "declared twice: " + decorated);
                var convention = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                    export.FieldType, typeof(UnmanagedFunctionPointerAttribute));
                Assert.True(convention != null && convention.CallingConvention == CallingConvention.StdCall,
                            export.Name + " is not stdcall");
                MethodInfo invoke = export.FieldType.GetMethod("Invoke");
                Assert.Equal(typeof(int), invoke.ReturnType, export.Name + " returns");
                foreach (ParameterInfo p in invoke.GetParameters())
                {
                    // Only int32 values and pointers keep the 4-bytes-per-argument rule exact.
                    Type t = p.ParameterType;
                    bool allowed = t == typeof(int) || t == typeof(int).MakeByRefType() || t == typeof(string) ||
                                   t == typeof(byte[]) || t == typeof(PlcStatus).MakeByRefType();
                    Assert.True(allowed, export.Name + ": parameter " + p.Name + " of type " + t);
                }
            }
        }

        static void StatusLayout()
        {
            Assert.Equal(228, Marshal.SizeOf(typeof(PlcStatus)), "Marshal.SizeOf(PlcStatus)");
            Assert.Equal(0, Marshal.OffsetOf(typeof(PlcStatus), "bitText").ToInt32(), "bitText offset");
            for (int i = 0; i < 16; ++i)
                Assert.Equal(164 + 4 * i, Marshal.OffsetOf(typeof(PlcStatus), "status" + i).ToInt32(), "status" + i + " offset");
            Library.CheckStatusLayout();
        }

        static void LibraryLookupOrder()
        {
            string library = Path.GetFullPath(Environment.GetEnvironmentVariable("QUELVO_LIBRARY"));
            string self = Assembly.GetExecutingAssembly().Location;
            string binding = typeof(Library).Assembly.Location;
            string tmp = Path.Combine(Path.GetTempPath(), "quelvo-net-lookup-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(tmp);
            try
            {
                File.Copy(self, Path.Combine(tmp, Path.GetFileName(self)));
                File.Copy(binding, Path.Combine(tmp, Path.GetFileName(binding)));
                string beside = Path.Combine(tmp, Library.FileName);
                // what, QUELVO_LIBRARY, LD_LIBRARY_PATH, library beside the assembly, exit status, expected text
                object[][] cases = {
                    new object[] { "system rules", null, Path.GetDirectoryName(library), false, 0, "loaded: libquelvo.so" },
                    new object[] { "QUELVO_LIBRARY", library, null, true, 0, "loaded: " + library },
                    new object[] { "beside the assembly", null, null, true, 0, "loaded: " + beside },
                    new object[] { "QUELVO_LIBRARY wins and fails alone", tmp + "/missing.so", null, true, 1, "missing.so" },
                };
                foreach (object[] c in cases)
                {
                    if ((bool)c[3]) File.Copy(library, beside, true);
                    else if (File.Exists(beside)) File.Delete(beside);
                    ProcessStartInfo start = new ProcessStartInfo("mono", "\"" + Path.Combine(tmp, Path.GetFileName(self)) + "\" --library-path");
                    start.UseShellExecute = false;
                    start.RedirectStandardError = true;
                    start.RedirectStandardOutput = true;
                    start.EnvironmentVariables.Remove("QUELVO_LIBRARY");
                    start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                    if (c[1] != null) start.EnvironmentVariables["QUELVO_LIBRARY"] = (string)c[1];
                    if (c[2] != null) start.EnvironmentVariables["LD_LIBRARY_PATH"] = (string)c[2];
                    using (Process p = Process.Start(start))
                    {
                        p.StandardOutput.ReadToEnd();
                        string error = p.StandardError.ReadToEnd();
                        p.WaitForExit();
                        Assert.Equal((int)c[4], p.ExitCode, c[0] + ": exit status (" + error.Trim() + ")");
                        Assert.True(error.Contains((string)c[5]), c[0] + ": '" + error.Trim() + "' lacks '" + c[5] + "'");
                    }
                }
            }
            finally
            {
                Directory.Delete(tmp, true);
            }
        }

        static CellStatus WaitForFlags(Cell cell, int[] expected)
        {
            CellStatus last = null;
            try
            {
                Assert.Eventually(() => {
                    last = cell.GetStatus();
                    for (int i = 0; i < expected.Length; i += 2)
                        if (last.Flags[expected[i]] != expected[i + 1]) return false;
                    return true;
                }, "flags");
            }
            catch (TestFailure)
            {
                throw new TestFailure("flags (position, value) " + string.Join(",", expected) + " never showed; last " + last);
            }
            return last;
        }

        static void FlagsFollowBitText(string kind, CellStatus status)
        {
            bool siemens = kind == "siemens";
            Assert.Equal(siemens ? 16 : 160, status.BitText.Length, "bit text length");
            Assert.Equal(16, status.Flags.Length, "flags");
            for (int i = 0; i < 16; ++i)
            {
                int position = siemens ? i : MitsubishiFlagPositions[i];
                Assert.Equal(status.BitText[position] == '1' ? 1 : 0, status.Flags[i], "flag " + i);
            }
        }

        static void WholeCellCycle(Plcsim sim)
        {
            using (Cell cell = new Cell(TypeOf(sim.Kind), sim.Address))
            {
                cell.Initialize();
                CellStatus ready = WaitForFlags(cell, new[] { 0, 1, 1, 0, 2, 1, 4, 0 });
                FlagsFollowBitText(sim.Kind, ready);
                // Each step and the (flag, value) pairs it must show.
                var steps = new List<KeyValuePair<Action, int[]>> {
                    Step(() => cell.SetTestMode(true), 3, 1),
                    Step(() => cell.SetTestMode(false), 3, 0),
                    Step(() => cell.SetTrafficMode(1), 15, 1),
                    Step(cell.OpenDoor, 1, 1, 2, 0),
                    Step(cell.AForward, 4, 1, 5, 0),
                    Step(cell.ABackOff, 4, 0, 5, 1),
                    Step(cell.AStop, 4, 0, 5, 0),
                    Step(cell.BForward, 6, 1, 7, 0),
                    Step(cell.BBackOff, 6, 0, 7, 1),
                    Step(cell.BStop, 6, 0, 7, 0),
                    Step(cell.BRollback, 6, 0, 7, 1),
                    Step(cell.CForward, 8, 1, 9, 0),
                    Step(cell.CBackOff, 8, 0, 9, 1),
                    Step(cell.CStop, 8, 0, 9, 0),
                    Step(cell.ReadTagsFailed, 10, 0, 11, 1),
                    Step(cell.ReadTagsSuccess, 10, 1, 11, 0),
                    Step(cell.ScanBarcodeFailed, 12, 0, 13, 1),
                    Step(cell.ScanBarcodeSuccess, 12, 1, 13, 0),
                    Step(cell.WeighingCompleted, 14, 1),
                    Step(cell.CloseDoor, 1, 0, 2, 1),
                };
                CellStatus status = ready;
                foreach (var step in steps)
                {
                    step.Key();
                    status = WaitForFlags(cell, step.Value);
                }
                FlagsFollowBitText(sim.Kind, status);
                // Modes the cell model does not show: the calls themselves must go through.
                cell.SetBarcodeMode(1);
                cell.SetWeighMode(0);
                cell.SetNonClosedMode(1);
                cell.SetM(7, false);

                Assert.True(Cell.Compare(status, status), "a status equals itself");
                Assert.True(Cell.Compare(status, new CellStatus(status.Flags, "")), "bit texts do not count");
                Assert.True(!Cell.Compare(status, ready), "the cycle changed the flags");
                int[] flipped = (int[])status.Flags.Clone();
                flipped[15] ^= 1;
                Assert.True(!Cell.Compare(status, new CellStatus(flipped, status.BitText)), "status15 counts");
            }
        }

        static KeyValuePair<Action, int[]> Step(Action action, params int[] expected)
        {
            return new KeyValuePair<Action, int[]>(action, expected);
        }

        static void Registers(Plcsim sim)
        {
            using (Cell cell = new Cell(TypeOf(sim.Kind), sim.Address))
            {
                if (sim.Kind == "siemens")
                {
                    Assert.Fails(() => cell.GetData(100), PlcResult.PLC_NOT_SUPPORTED, "GetData on Siemens");
                    Assert.Fails(() => cell.SetData(100, 1), PlcResult.PLC_NOT_SUPPORTED, "SetData on Siemens");
                    return;
                }
                cell.SetData(100, 4242);
                Assert.Equal(4242, cell.GetData(100), "D100");
                sim.Control("set-d 101 65535", "D101 = 65535");
                Assert.Equal(65535, cell.GetData(101), "D101 set by the simulator");
                Assert.Fails(() => cell.SetData(100, 65536), PlcResult.PLC_OUT_OF_RANGE, "D value 65536");
            }
        }

        static void Errors(Plcsim sim)
        {
            Cell cell = new Cell(TypeOf(sim.Kind), sim.Address);
            int handle = cell.Handle;
            cell.Dispose();
            Assert.Fails(cell.OpenDoor, PlcResult.PLC_INVALID_HANDLE, "OpenDoor after Dispose");
            Assert.Fails(() => cell.GetStatus(), PlcResult.PLC_INVALID_HANDLE, "GetStatus after Dispose");
            Assert.Equal(14, Library.Default.quelvoPlc_openDoor(handle), "the library on the closed handle");
            cell.Dispose();  // a second close is harmless

            using (Cell again = new Cell(TypeOf(sim.Kind), sim.Address))
            {
                PlcException e = Throws(() => again.SendCommand("0G"));
                Assert.Equal(PlcResult.PLC_INVALID_ARGUMENT, e.Result, "bad hexadecimal text");
                Assert.Equal("quelvoPlc_sendCommand", e.Operation, "operation");
                Assert.True(e.Message.Contains("PLC_INVALID_ARGUMENT (2)"), e.Message);
                Assert.Throws<ArgumentException>(() => again.SendCommand("02\u00000A"), "NUL inside a text");
            }
            Assert.Fails(() => new Cell((PlcType)2, sim.Address), PlcResult.PLC_INVALID_ARGUMENT, "PlcType 2");
        }

        static PlcException Throws(Action action)
        {
            return Assert.Throws<PlcException>(action, "a failure");
        }

        static void SilentPeerTimesOut(string kind)
        {
            using (Plcsim sim = new Plcsim(kind))
            using (Cell cell = new Cell(TypeOf(kind), sim.Address))
            {
                cell.GetStatus();
                sim.Fault("silent", true);
                Stopwatch elapsed = Stopwatch.StartNew();
                Assert.Fails(() => cell.GetStatus(), PlcResult.PLC_TIMEOUT, "GetStatus from a silent peer");
                Assert.True(elapsed.ElapsedMilliseconds > 2900 && elapsed.ElapsedMilliseconds < 6000,
                            "time-out after " + elapsed.ElapsedMilliseconds + " ms");
            }
        }

        static void AlreadyOpen(Plcsim sim)
        {
            using (Cell first = new Cell(TypeOf(sim.Kind), sim.Address))
            {
                foreach (PlcType type in new[] { TypeOf(sim.Kind), PlcType.PLC_TYPE_SIEMENS, PlcType.PLC_TYPE_MITSUBISHI_FX5U })
                {
                    AlreadyOpenException e = Assert.Throws<AlreadyOpenException>(
                        () => new Cell(type, sim.Address), "second open as " + type);
                    Assert.Equal(first.Handle, e.Handle, "the first cell's handle");
                    Assert.Equal(PlcResult.PLC_ALREADY_OPEN, e.Result, "result");
                }
                first.Initialize();  // the first cell is untouched
            }
        }

        static void UsingCloses(Plcsim sim)
        {
            Cell cell = null;
            int handle = 0;
            try
            {
                using (cell = new Cell(TypeOf(sim.Kind), sim.Address))
                {
                    handle = cell.Handle;
                    throw new InvalidOperationException("leaving early");
                }
            }
            catch (InvalidOperationException)
            {
            }
            Assert.True(cell.IsClosed, "closed on leaving");
            Assert.Equal(14, Library.Default.quelvoPlc_initialize(handle), "the library on the old handle");
            using (Cell again = new Cell(TypeOf(sim.Kind), sim.Address)) again.Initialize();
        }

        static string FxTcpFrame(string body)
        {
            byte[] data = Encoding.ASCII.GetBytes(body + "\u0003");
            int sum = 0;
            foreach (byte b in data) sum += b;
            StringBuilder hex = new StringBuilder("82");
            foreach (byte b in data) hex.Append(' ').Append(b.ToString("X2"));
            foreach (char c in (sum & 0xFF).ToString("X2")) hex.Append(' ').Append(((int)c).ToString("X2"));
            return hex.ToString();
        }

        static byte[] Bytes(string hex)
        {
            string[] parts = hex.Split(' ');
            byte[] bytes = new byte[parts.Length];
            for (int i = 0; i < parts.Length; ++i) bytes[i] = Convert.ToByte(parts[i], 16);
            return bytes;
        }

        static void FamilyLinkOperations(Plcsim sim)
        {
            // Per kind: a hexadecimal request for Send, raw bytes for SendBytes, and the bit text
            // position each one moves to the value given.
            string text, raw;
            int textPosition, rawPosition;
            char rawValue;
            FamilyLink link;
            switch (sim.Kind)
            {
                case "fx":
                    link = new FxLink(sim.Address);
                    text = FxTcpFrame("72108");  // force M33 on
                    raw = FxTcpFrame("82108");   // force M33 off
                    textPosition = rawPosition = 33;
                    rawValue = '0';
                    break;
                case "fx5u":
                    link = new Fx5uLink(sim.Address);
                    text = "12 34 00 00 00 06 01 05 00 21 FF 00";
                    raw = "12 35 00 00 00 06 01 05 00 21 00 00";
                    textPosition = rawPosition = 33;
                    rawValue = '0';
                    break;
                default:
                    link = new SiemensLink(sim.Address);
                    text = "02 0A";  // weighing completed: status bit 14
                    raw = "02 07";   // traffic mode: status bit 15
                    textPosition = 14;
                    rawPosition = 15;
                    rawValue = '1';
                    break;
            }
            using (link)
            {
                AlreadyOpenException e = Assert.Throws<AlreadyOpenException>(() => {
                    if (link is FxLink) new FxLink(sim.Address);
                    else if (link is Fx5uLink) new Fx5uLink(sim.Address);
                    else new SiemensLink(sim.Address);
                }, "second open of the family link");
                Assert.Equal(link.Handle, e.Handle, "the first link's handle");

                link.Send(text);
                Assert.Eventually(() => link.GetM()[textPosition] == '1', "the bit of the hexadecimal request");
                link.SendBytes(Bytes(raw));
                Assert.Eventually(() => link.GetM()[rawPosition] == rawValue, "the bit of the raw bytes");
                Assert.Equal(sim.Kind == "siemens" ? 16 : 160, link.GetM().Length, "M text length");
                Assert.Fails(() => link.SendBytes(new byte[0]), PlcResult.PLC_INVALID_ARGUMENT, "no bytes");

                SiemensLink siemens = link as SiemensLink;
                if (siemens != null)
                {
                    siemens.SetM(4);  // barcode scanned
                    Assert.Eventually(() => link.GetM()[12] == '1', "status bit 12");
                    return;
                }
                RegisterLink registers = (RegisterLink)link;
                registers.SetM(34, true);
                Assert.Equal('1', link.GetM()[34], "M34 set");
                registers.SetM(34, 0);
                Assert.Equal('0', link.GetM()[34], "M34 cleared");
                registers.SetD(7, 513);
                Assert.Equal(513, registers.GetD(7), "D7");
            }
        }
    }
}
