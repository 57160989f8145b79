// Quelvo.Net: the .NET binding of quelvo, one assembly for every platform.
using System.Reflection;

[assembly: AssemblyTitle("Quelvo.Net")]
[assembly: AssemblyDescription("The conveyor cell PLC library quelvo for .NET hosts")]
[assembly: AssemblyVersion("0.1.0.0")]
