// The .NET binding against the library and plcsim: declarations, marshalling, errors.
//   mono Quelvo.Net.Tests.exe EXPORTS_DEF PLCSIM CELL_LABELS_JSON
// (the library from QUELVO_LIBRARY, or wherever Quelvo.Net finds it)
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
        sealed class KindRow
        {
            public readonly string Name;
            public readonly PlcType Type;
            // Its flags are the bits of a 16-bit status word (a bit text of 16);
            // else the vocabulary's M bits (a bit text of 160).
            public readonly bool StatusWord;
            public readonly bool DRegisters;
            // The binding offers a link class of the family's own exports.
            public readonly bool FamilyLink;

            public KindRow(string name, PlcType type, bool statusWord, bool dRegisters, bool familyLink)
            {
                Name = name;
                Type = type;
                StatusWord = statusWord;
                DRegisters = dRegisters;
                FamilyLink = familyLink;
            }
        }

        // The plcsim kinds the tests run on, each with what its cell is.
        static readonly KindRow[] Kinds = {
            new KindRow("fx", PlcType.PLC_TYPE_MITSUBISHI, statusWord: false, dRegisters: true, familyLink: true),
            new KindRow("fx5u", PlcType.PLC_TYPE_MITSUBISHI_FX5U, statusWord: false, dRegisters: true, familyLink: true),
            new KindRow("siemens", PlcType.PLC_TYPE_SIEMENS, statusWord: true, dRegisters: false, familyLink: true),
        };
        static string defFile;

        static KindRow RowOf(string kind)
        {
            foreach (KindRow row in Kinds)
            {
                if (row.Name == kind) return row;
            }
            throw new TestFailure("no row of kind " + kind + " in Kinds");
        }

        static PlcType TypeOf(string kind)
        {
            return RowOf(kind).Type;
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
            tests.Add(Test("result codes and PLC types are the vocabulary's", ResultCodesAndTypes));
            tests.Add(Test("status record is 228 bytes, laid out as the header says", StatusLayout));
            tests.Add(Test("library lookup order", LibraryLookupOrder));
            tests.Add(Test("flag names are the cell's labels, each property its flag", FlagNames));
            tests.Add(Test("each result code throws its own PlcException", ExceptionPerCode));
            tests.Add(Test("a refused connection throws PlcFailedException", RefusedConnection));
            foreach (KindRow row in Kinds)
            {
                string k = row.Name;
                tests.Add(Test(k + ": a whole cell cycle moves the flags", () => WithSim(k, WholeCellCycle)));
                tests.Add(Test(k + ": registers", () => WithSim(k, Registers)));
                tests.Add(Test(k + ": errors carry the library's code", () => WithSim(k, Errors)));
                tests.Add(Test(k + ": a silent peer times out", () => SilentPeerTimesOut(k)));
                tests.Add(Test(k + ": each fault of the peer throws its own exception", () => FaultExceptions(k)));
                tests.Add(Test(k + ": a second open throws AlreadyOpenException", () => WithSim(k, AlreadyOpen)));
                tests.Add(Test(k + ": leaving a using block closes the cell", () => WithSim(k, UsingCloses)));
                if (row.FamilyLink) tests.Add(Test(k + ": the family link", () => WithSim(k, FamilyLinkOperations)));
            }
            return RunAll(tests, Environment.GetEnvironmentVariable("QUELVO_TEST_JUNIT"));
        }

        // Runs each test, prints its outcome and, where a path is given, writes
        // every case to a JUnit file, so that a summary counts them one by one.
        static int RunAll(List<KeyValuePair<string, Action>> tests, string junitPath)
        {
            int failed = 0;
            var cases = new StringBuilder();
            double total = 0;
            foreach (var test in tests)
            {
                Stopwatch took = Stopwatch.StartNew();
                string failure = null;
                try
                {
                    test.Value();
                    Console.WriteLine("ok     " + test.Key);
                }
                catch (Exception e)
                {
                    ++failed;
                    failure = e.ToString();
                    Console.WriteLine("FAILED " + test.Key + ": " + e);
                }
                double seconds = took.Elapsed.TotalSeconds;
                total += seconds;
                cases.Append("  <testcase classname=\"Quelvo.Net.Tests\" name=\"" + XmlText(test.Key) + "\" time=\"" +
                             Seconds(seconds) + "\"");
                if (failure == null)
                {
                    cases.Append("/>\n");
                }
                else
                {
                    string first = failure.Split('\n')[0].TrimEnd('\r');
                    cases.Append(">\n    <failure message=\"" + XmlText(first) + "\">" + XmlText(failure) +
                                 "</failure>\n  </testcase>\n");
                }
            }
            Console.WriteLine((tests.Count - failed) + " passed, " + failed + " failed");
            if (!string.IsNullOrEmpty(junitPath))
            {
                string suite = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"dotnet-binding\" tests=\"" +
                               tests.Count + "\" failures=\"" + failed + "\" time=\"" + Seconds(total) + "\">\n" + cases +
                               "</testsuite>\n";
                File.WriteAllText(junitPath, suite, new UTF8Encoding(false));
            }
            return failed == 0 ? 0 : 1;
        }

        static string Seconds(double seconds)
        {
            return seconds.ToString("0.000", System.Globalization.CultureInfo.InvariantCulture);
        }

        // Text for an XML attribute or element; characters XML 1.0 cannot hold become '?'.
        static string XmlText(string text)
        {
            var escaped = new StringBuilder(text.Length);
            foreach (char c in text)
            {
                switch (c)
                {
                    case '&': escaped.Append("&amp;"); break;
                    case '<': escaped.Append("&lt;"); break;
                    case '>': escaped.Append("&gt;"); break;
                    case '"': escaped.Append("&quot;"); break;
                    default:
                        escaped.Append(c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c);
                        break;
                }
            }
            return escaped.ToString();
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
            FieldInfo[] declared = Library.Exports();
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
            var undeclared = new List<string>();
            foreach (string name in exported.Keys)
            {
                if (!seen.Contains(name)) undeclared.Add(name);
            }
            Assert.True(undeclared.Count == 0, "exports of the def file not declared: " + string.Join(", ", undeclared));
        }

        // The body of one table macro of include/quelvo_vocabulary.h, beside the def file's folder.
        static string VocabularyTable(string table)
        {
            string header = Path.Combine(Path.Combine(Path.GetDirectoryName(Path.GetFullPath(defFile)), ".."),
                                         Path.Combine("include", "quelvo_vocabulary.h"));
            Match m = Regex.Match(File.ReadAllText(header), @"^#define " + table + @"\(.*?\)((?:.*\\\n)*.*)$",
                                  RegexOptions.Multiline);
            Assert.True(m.Success, "no table " + table + " in " + header);
            return m.Groups[1].Value;
        }

        // Row `flag` of the vocabulary's status flags: group 1 its Mitsubishi M bit, group 2 its label.
        static Match CellFlag(int flag)
        {
            Match m = Regex.Match(VocabularyTable("QUELVO_CELL_FLAGS"), @"\bX\(" + flag + @", (\d+), ""([^""]*)""\)");
            Assert.True(m.Success, "status" + flag + " in the vocabulary's QUELVO_CELL_FLAGS");
            return m;
        }

        static void EnumIsTheVocabularys(Type type, string table, string row)
        {
            var expected = new SortedDictionary<string, int>();
            foreach (Match m in Regex.Matches(VocabularyTable(table), row))
                expected[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
            var actual = new SortedDictionary<string, int>();
            foreach (object value in Enum.GetValues(type)) actual[Enum.GetName(type, value)] = (int)value;
            Func<SortedDictionary<string, int>, string> text = d => {
                var parts = new List<string>();
                foreach (var pair in d) parts.Add(pair.Key + "=" + pair.Value);
                return string.Join(" ", parts);
            };
            Assert.Equal(text(expected), text(actual), type.Name + " against " + table);
        }

        static void ResultCodesAndTypes()
        {
            EnumIsTheVocabularys(typeof(PlcResult), "QUELVO_RESULTS", @"\bX\((PLC_\w+), (\d+),");
            EnumIsTheVocabularys(typeof(PlcType), "QUELVO_PLC_TYPES", @"\bX\((PLC_TYPE_\w+), (\d+)\)");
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
            string library = Path.GetFullPath(Library.Default.Path);
            string self = Assembly.GetExecutingAssembly().Location;
            string binding = typeof(Library).Assembly.Location;
            string tmp = Path.Combine(Path.GetTempPath(), "quelvo-net-lookup-" + Guid.NewGuid().ToString("N"));
            string native = Path.Combine("runtimes", "linux-x64", "native", "libquelvo.so");
            string notALibrary = Path.Combine(tmp, "not-a-library.so");
            Directory.CreateDirectory(tmp);
            try
            {
                File.WriteAllText(notALibrary, new string('x', 4096));
                // what, QUELVO_LIBRARY, LD_LIBRARY_PATH, folder of the host and its assembly, where the library
                // is put (relative to tmp), exit status, expected text
                object[][] cases = {
                    new object[] { "system rules", null, Path.GetDirectoryName(library), "bin", null, 0, "loaded: libquelvo.so" },
                    new object[] { "QUELVO_LIBRARY", library, null, "bin", "bin/libquelvo.so", 0, "loaded: " + library },
                    new object[] { "beside the assembly", null, null, "bin", "bin/libquelvo.so", 0,
                                   "loaded: " + Path.Combine(tmp, "bin", "libquelvo.so") },
                    new object[] { "runtimes/RID/native below the assembly", null, null, "bin", Path.Combine("bin", native), 0,
                                   "loaded: " + Path.Combine(tmp, "bin", native) },
                    new object[] { "the NuGet package's runtimes/RID/native", null, null, Path.Combine("package", "lib", "net45"),
                                   Path.Combine("package", native), 0, "loaded: " + Path.Combine(tmp, "package", native) },
                    new object[] { "QUELVO_LIBRARY wins and fails alone, with dlopen's reason", tmp + "/missing.so", null, "bin",
                                   "bin/libquelvo.so", 1, "missing.so: cannot open shared object file" },
                    new object[] { "a file that is no library: dlopen's reason", notALibrary, null, "bin", null, 1,
                                   "not-a-library.so: " + notALibrary },
                    new object[] { "no library anywhere: every place tried, each with dlopen's reason", null, null, "bin", null, 1,
                                   Path.Combine(tmp, "bin", "libquelvo.so") + ": " + Path.Combine(tmp, "bin", "libquelvo.so") +
                                   ": cannot open shared object file: No such file or directory; " + Path.Combine(tmp, "bin", native) + ": " +
                                   Path.Combine(tmp, "bin", native) + ": cannot open shared object file" },
                };
                foreach (object[] c in cases)
                {
                    string host = Path.Combine(tmp, (string)c[3]);
                    if (Directory.Exists(Path.Combine(tmp, "bin"))) Directory.Delete(Path.Combine(tmp, "bin"), true);
                    if (Directory.Exists(Path.Combine(tmp, "package"))) Directory.Delete(Path.Combine(tmp, "package"), true);
                    Directory.CreateDirectory(host);
                    File.Copy(self, Path.Combine(host, Path.GetFileName(self)));
                    File.Copy(binding, Path.Combine(host, Path.GetFileName(binding)));
                    if (c[4] != null)
                    {
                        string place = Path.Combine(tmp, (string)c[4]);
                        Directory.CreateDirectory(Path.GetDirectoryName(place));
                        File.Copy(library, place);
                    }
                    ProcessStartInfo start = new ProcessStartInfo("mono", "\"" + Path.Combine(host, Path.GetFileName(self)) + "\" --library-path");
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
                        Assert.Equal((int)c[5], p.ExitCode, c[0] + ": exit status (" + error.Trim() + ")");
                        Assert.True(error.Contains((string)c[6]), c[0] + ": '" + error.Trim() + "' lacks '" + c[6] + "'");
                        Assert.True(!error.Contains("unknown error"), c[0] + ": no reason in '" + error.Trim() + "'");
                    }
                }
            }
            finally
            {
                Directory.Delete(tmp, true);
            }
        }

        static void FlagNames()
        {
            // Each property is the flag's label in the vocabulary, in Pascal case.
            for (int i = 0; i < 16; ++i)
            {
                StringBuilder name = new StringBuilder();
                foreach (string word in Regex.Split(CellFlag(i).Groups[2].Value, "[^A-Za-z0-9]+"))
                {
                    if (word.Length > 0) name.Append(char.ToUpperInvariant(word[0])).Append(word.Substring(1));
                }
                Assert.Equal(name.ToString(), CellStatus.FlagNames[i], "name of status" + i);
            }
            Assert.Equal(16, CellStatus.FlagNames.Length, "flag names");
            for (int i = 0; i < 16; ++i)
            {
                int[] flags = new int[16];
                flags[i] = 1;
                CellStatus status = new CellStatus(flags, "");
                for (int j = 0; j < 16; ++j)
                {
                    PropertyInfo property = typeof(CellStatus).GetProperty(CellStatus.FlagNames[j]);
                    Assert.True(property != null, "no property " + CellStatus.FlagNames[j]);
                    Assert.Equal(i == j, (bool)property.GetValue(status, null), CellStatus.FlagNames[j] + " with only status" + i + " set");
                }
                Assert.Equal(1, status.Flags[i], "the array stays");
            }
        }

        static void ExceptionPerCode()
        {
            // code, the exception class it becomes
            var cases = new KeyValuePair<PlcResult, Type>[] {
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_FAILED, typeof(PlcFailedException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_INVALID_ARGUMENT, typeof(PlcInvalidArgumentException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_NOT_SUPPORTED, typeof(PlcNotSupportedException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_SYSTEM_ERROR, typeof(PlcSystemErrorException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_TIMEOUT, typeof(PlcTimeoutException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_BAD_RESPONSE, typeof(PlcBadResponseException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_OUT_OF_RANGE, typeof(PlcOutOfRangeException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_INVALID_HANDLE, typeof(PlcInvalidHandleException)),
                new KeyValuePair<PlcResult, Type>(PlcResult.PLC_DISCONNECTED, typeof(PlcDisconnectedException)),
                new KeyValuePair<PlcResult, Type>((PlcResult)99, typeof(PlcException)),
            };
            foreach (var c in cases)
            {
                PlcException e = PlcException.For(c.Key, "quelvoPlc_openDoor");
                Assert.Equal(c.Value, e.GetType(), "exception of " + c.Key);
                Assert.Equal(c.Key, e.Result, "result of " + c.Value.Name);
                Assert.Equal("quelvoPlc_openDoor", e.Operation, "operation of " + c.Value.Name);
                Assert.True(e.Message.StartsWith("quelvoPlc_openDoor: " + PlcException.Describe(c.Key)), e.Message);
            }
        }

        static void RefusedConnection()
        {
            var probe = new System.Net.Sockets.TcpListener(System.Net.IPAddress.Loopback, 0);
            probe.Start();
            int port = ((System.Net.IPEndPoint)probe.LocalEndpoint).Port;
            probe.Stop();
            Assert.Throws<PlcFailedException>(() => new Cell(PlcType.PLC_TYPE_MITSUBISHI_FX5U, "127.0.0.1:" + port),
                                              "open against a closed port");
        }

        static void FaultExceptions(string kind)
        {
            // Per kind: the peer's fault and the exception it must become.
            var faults = new Dictionary<string, KeyValuePair<string, Type>[]> {
                { "fx5u", new[] {
                    new KeyValuePair<string, Type>("close", typeof(PlcDisconnectedException)),
                    new KeyValuePair<string, Type>("exception", typeof(PlcFailedException)),
                    new KeyValuePair<string, Type>("wrong-transaction", typeof(PlcBadResponseException)) } },
                { "fx", new[] {
                    new KeyValuePair<string, Type>("close", typeof(PlcDisconnectedException)),
                    new KeyValuePair<string, Type>("bad-checksum", typeof(PlcBadResponseException)) } },
                { "siemens", new[] {
                    new KeyValuePair<string, Type>("close", typeof(PlcDisconnectedException)),
                    new KeyValuePair<string, Type>("wrong-first-byte", typeof(PlcFailedException)) } },
            };
            if (!faults.ContainsKey(kind)) throw new TestFailure("FaultExceptions lists no faults of kind " + kind);
            foreach (var fault in faults[kind])
            {
                using (Plcsim sim = new Plcsim(kind))
                using (Cell cell = new Cell(TypeOf(kind), sim.Address))
                {
                    cell.GetStatus();
                    sim.Fault(fault.Key, true);
                    PlcException e = Assert.Throws<PlcException>(() => cell.GetStatus(), "GetStatus with fault " + fault.Key);
                    Assert.Equal(fault.Value, e.GetType(), "exception of fault " + fault.Key);
                }
            }
            using (Plcsim sim = new Plcsim(kind))
            {
                Cell cell = new Cell(TypeOf(kind), sim.Address);
                using (cell)
                {
                    Assert.Throws<PlcInvalidArgumentException>(() => cell.SendCommand("0G"), "bad hexadecimal text");
                    if (!RowOf(kind).DRegisters)
                        Assert.Throws<PlcNotSupportedException>(() => cell.GetData(100), "GetData without D registers");
                    else
                        Assert.Throws<PlcOutOfRangeException>(() => cell.SetData(100, 65536), "D value 65536");
                }
                Assert.Throws<PlcInvalidHandleException>(cell.Initialize, "Initialize after Dispose");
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
            bool statusWord = RowOf(kind).StatusWord;
            Assert.Equal(statusWord ? 16 : 160, status.BitText.Length, "bit text length");
            Assert.Equal(16, status.Flags.Length, "flags");
            for (int i = 0; i < 16; ++i)
            {
                int position = statusWord ? i : int.Parse(CellFlag(i).Groups[1].Value);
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
                Assert.True(ready.CellReady && ready.DoorClosed && !ready.DoorOpen && !ready.ARunningForward, "ready by name");
                // Each step, what its named properties must say, and the (flag, value) pairs it must show.
                var steps = new List<Step> {
                    new Step(() => cell.SetTestMode(true), s => s.TestMode, 3, 1),
                    new Step(() => cell.SetTestMode(false), s => !s.TestMode, 3, 0),
                    new Step(() => cell.SetTrafficMode(1), s => s.TrafficMode, 15, 1),
                    new Step(cell.OpenDoor, s => s.DoorOpen && !s.DoorClosed, 1, 1, 2, 0),
                    new Step(cell.AForward, s => s.ARunningForward && !s.ABackingOff, 4, 1, 5, 0),
                    new Step(cell.ABackOff, s => !s.ARunningForward && s.ABackingOff, 4, 0, 5, 1),
                    new Step(cell.AStop, s => !s.ARunningForward && !s.ABackingOff, 4, 0, 5, 0),
                    new Step(cell.BForward, s => s.BRunningForward && !s.BBackingOff, 6, 1, 7, 0),
                    new Step(cell.BBackOff, s => !s.BRunningForward && s.BBackingOff, 6, 0, 7, 1),
                    new Step(cell.BStop, s => !s.BRunningForward && !s.BBackingOff, 6, 0, 7, 0),
                    new Step(cell.BRollback, s => !s.BRunningForward && s.BBackingOff, 6, 0, 7, 1),
                    new Step(cell.CForward, s => s.CRunningForward && !s.CBackingOff, 8, 1, 9, 0),
                    new Step(cell.CBackOff, s => !s.CRunningForward && s.CBackingOff, 8, 0, 9, 1),
                    new Step(cell.CStop, s => !s.CRunningForward && !s.CBackingOff, 8, 0, 9, 0),
                    new Step(cell.ReadTagsFailed, s => !s.TagsRead && s.TagReadingFailed, 10, 0, 11, 1),
                    new Step(cell.ReadTagsSuccess, s => s.TagsRead && !s.TagReadingFailed, 10, 1, 11, 0),
                    new Step(cell.ScanBarcodeFailed, s => !s.BarcodeScanned && s.BarcodeScanFailed, 12, 0, 13, 1),
                    new Step(cell.ScanBarcodeSuccess, s => s.BarcodeScanned && !s.BarcodeScanFailed, 12, 1, 13, 0),
                    new Step(cell.WeighingCompleted, s => s.WeighingCompleted, 14, 1),
                    new Step(cell.CloseDoor, s => !s.DoorOpen && s.DoorClosed, 1, 0, 2, 1),
                };
                CellStatus status = ready;
                for (int i = 0; i < steps.Count; ++i)
                {
                    steps[i].Action();
                    status = WaitForFlags(cell, steps[i].Flags);
                    Assert.True(steps[i].Named(status), "step " + i + ": the named properties of " + status);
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

        sealed class Step
        {
            public readonly Action Action;
            public readonly Func<CellStatus, bool> Named;
            public readonly int[] Flags;

            public Step(Action action, Func<CellStatus, bool> named, params int[] flags)
            {
                Action = action;
                Named = named;
                Flags = flags;
            }
        }

        static void Registers(Plcsim sim)
        {
            using (Cell cell = new Cell(TypeOf(sim.Kind), sim.Address))
            {
                if (!RowOf(sim.Kind).DRegisters)
                {
                    Assert.Fails(() => cell.GetData(100), PlcResult.PLC_NOT_SUPPORTED, "GetData without D registers");
                    Assert.Fails(() => cell.SetData(100, 1), PlcResult.PLC_NOT_SUPPORTED, "SetData without D registers");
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
            PlcType unknown = TypeNoFamilyHas();
            Assert.Fails(() => new Cell(unknown, sim.Address), PlcResult.PLC_INVALID_ARGUMENT, "PlcType " + (int)unknown);
        }

        // The lowest code the binding's PlcType (the vocabulary's codes) lacks: a new
        // family's code is never taken for one the library refuses.
        static PlcType TypeNoFamilyHas()
        {
            int code = 0;
            while (Enum.IsDefined(typeof(PlcType), code)) ++code;
            return (PlcType)code;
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
                Assert.Throws<PlcTimeoutException>(() => cell.GetStatus(), "GetStatus from a silent peer");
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
                case "siemens":
                    link = new SiemensLink(sim.Address);
                    text = "02 0A";  // weighing completed: status bit 14
                    raw = "02 07";   // traffic mode: status bit 15
                    textPosition = 14;
                    rawPosition = 15;
                    rawValue = '1';
                    break;
                default:
                    throw new TestFailure("FamilyLinkOperations has no family link of kind " + sim.Kind +
                                          " (its row in Kinds says the binding offers one)");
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
                Assert.Equal(RowOf(sim.Kind).StatusWord ? 16 : 160, link.GetM().Length, "M text length");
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
