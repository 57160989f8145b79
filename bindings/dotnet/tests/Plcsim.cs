// Runs the plcsim command as the peer of a test: a free loopback port, control lines on stdin.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Threading;

namespace Quelvo.Tests
{
    sealed class Plcsim : IDisposable
    {
        public static string Program;
        public readonly string Kind;
        public readonly string Address;
        readonly Process process;
        readonly string directory;
        readonly Queue<string> lines = new Queue<string>();

        public Plcsim(string kind, params string[] faults)
        {
            Kind = kind;
            directory = Path.Combine(Path.GetTempPath(), "quelvo-net-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(directory);
            string portFile = Path.Combine(directory, "port");
            string arguments = kind + " --port 0 --port-file " + portFile + " --delay 40 --quiet";
            foreach (string fault in faults) arguments += " --fault " + fault;
            ProcessStartInfo start = new ProcessStartInfo(Program, arguments);
            start.UseShellExecute = false;
            start.RedirectStandardInput = true;
            start.RedirectStandardOutput = true;
            process = Process.Start(start);
            process.OutputDataReceived += (sender, e) => {
                if (e.Data == null) return;
                lock (lines)
                {
                    lines.Enqueue(e.Data);
                    Monitor.PulseAll(lines);
                }
            };
            process.BeginOutputReadLine();
            Stopwatch waited = Stopwatch.StartNew();
            while (!File.Exists(portFile))
            {
                if (waited.ElapsedMilliseconds > 10000 || process.HasExited)
                {
                    Dispose();
                    throw new Exception("plcsim " + kind + " did not start");
                }
                Thread.Sleep(20);
            }
            Address = "127.0.0.1:" + File.ReadAllText(portFile).Trim();
        }

        /// <summary>Sends a control line and waits (at most 5 s) for the simulator's echo: the whole
        /// line or its end after the time of day ("14:02:11.250  fault slow on").</summary>
        public void Control(string line, string echo)
        {
            process.StandardInput.WriteLine(line);
            process.StandardInput.Flush();
            Stopwatch waited = Stopwatch.StartNew();
            lock (lines)
            {
                while (waited.ElapsedMilliseconds < 5000)
                {
                    while (lines.Count > 0)
                    {
                        string got = lines.Dequeue();
                        if (got == echo || got.EndsWith("  " + echo, StringComparison.Ordinal)) return;
                    }
                    Monitor.Wait(lines, 100);
                }
            }
            throw new Exception("plcsim did not answer '" + line + "' with '" + echo + "'");
        }

        public void Fault(string name, bool on)
        {
            string line = "fault " + name + (on ? " on" : " off");
            Control(line, line);
        }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited)
                {
                    process.StandardInput.WriteLine("quit");
                    process.StandardInput.Flush();
                    if (!process.WaitForExit(5000)) process.Kill();
                }
                process.WaitForExit();
            }
            catch (InvalidOperationException)
            {
            }
            catch (IOException)
            {
            }
            process.Dispose();
            Directory.Delete(directory, true);
        }
    }
}
