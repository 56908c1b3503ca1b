/*
 * Builds the text printed for the help command: a framed title and a plain-text guide with eight
 * numbered sections. The sections cover the server's start arguments, the build platform and the
 * query keys of the main endpoints. Both functions build a fresh string on each call and share no
 * state.
 */
#include "http/help.hpp"

#include "core/startup.hpp"

namespace http {

// The title sits between two rules of 70 asterisks. The middle line is an asterisk, 17 spaces, the
// title, 13 spaces and a closing asterisk.
std::string HelpTitle() {
  const std::string frame(70, '*');
  // The result ends with a newline after the second rule, and HelpText begins with one, so
  // printing the two one after the other leaves a blank line between them.
  return frame + "\n*" + std::string(17, ' ') + "Welcome to AVLO - Auto Machine Learning" + std::string(13, ' ') +
         "*\n" + frame + "\n";
}

// The guide is two raw string literals joined around the build OS and processor names, so only
// section 2 varies between builds. Every other byte, including the newline right after R"( and all
// indentation, is printed exactly as written.
std::string HelpText() {
  // Because the literal is raw, quotes and backslashes need no escaping, but any change to its
  // spacing changes the printed layout. The angle-bracket placeholders are shown to the reader
  // literally and are never filled in.
  return R"(
1. Starting the server

   [executable] [host] [port] [secure]

   host    any host name or address, for example localhost or 10.0.0.5
   port    any port, for example 8000, or a range such as 8000:8010
   secure  1 serves HTTPS (client.cer.pem and client.key.pem in the working
           directory), anything else serves HTTP

   Without arguments the server chooses a free port. The chosen host and port
   are written to avlo.txt in the working directory.

2. Platforms

   AVLO builds on Linux for amd64 and arm64 processors. This server was
   built for )" + core::BuildOs() + " (" + core::BuildArch() + R"().

3. Training

   http://<host>:<port>/training?csvfile=<file>&depvar=<column>&modelruns=<n>&classify=<0|1>&deploy=<0-3>&credsfile=<file>&avloremoterootpath=<folder>&modelsearchtuner=<0-100>

   csvfile             path of the CSV data file; its first column is a row label
   depvar              name of the dependent column to predict
   modelruns           number of model search runs; more runs search longer
   classify            1 trains a classifier (logistic regression), 0 a
                       regression model
   deploy              0 keeps the model in the models folder only
                       1 also copies it to the local deploy folder
                       2 also copies it to a remote deploy folder over SFTP
                       3 copies it to both the local and the remote deploy folder
   credsfile           file with the SFTP credentials for deploy modes 2 and 3,
                       one entry per line:
                         FTPHost: <host>
                         FTPPort: <port>
                         FTPUser: <user>
                         FTPPass: <password>
   avloremoterootpath  root folder of AVLO on the remote machine
   modelsearchtuner    an integer from 0 to 100: near 0 the search tries many
                       models of lower quality, near 100 fewer models of higher
                       quality

   The reply is a JSON object describing the trained model; it holds the
   algorithm key (Algokey) used by the requests below.

4. Prediction

   http://<host>:<port>/hyperpredict?algokey=<key>&inputdata=<v1,v2,...>&usedeploy=<0|1>

   algokey    the algorithm key from the training reply
   inputdata  comma-separated input values, in the order of the field names
              of the training reply
   usedeploy  1 predicts with the model in the deploy folder

5. Algorithm information

   http://<host>:<port>/algoinfo?algokey=<key>&usedeploy=<0|1>

6. Moving a model to deploy

   http://<host>:<port>/movetodeploy?algokey=<key>&mode=<1|2>&credsfile=<file>&avloremoterootfolder=<folder>

   mode  1 copies the model to the local deploy folder
         2 copies the model to a remote deploy folder over SFTP (credsfile
           and avloremoterootfolder as for training)

   Success returns 1, else an error message.

7. Listing algorithm keys

   http://<host>:<port>/getalgokeys?algokey=all

8. Optimisation

   http://<host>:<port>/avlooptimize?algokey=<key>&ismin=<0|1>&constraints=<list>&stretchbounds=<n>&a1constype=<1-3>&epsilon=<n>

   ismin          1 searches the inputs that minimise the prediction, 0 maximise
   constraints    entries variablename:minvalue:maxvalue separated by commas,
                  or Best
   stretchbounds  how far the bounds may be stretched
   a1constype     1 min/max bounds, 2 add/subtract the standard deviation,
                  3 stretch the min/max bounds
   epsilon        tolerance of the search
)";
}

}  // namespace http
